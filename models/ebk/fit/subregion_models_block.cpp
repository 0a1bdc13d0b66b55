// The save/load block of the double-precision record of a subset's models,
// the form in which it is spilled between the build and the prediction.
#include <new>

#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/model_records.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The array's count, then its size set to it when reading; a count read is
// first checked against what the stream can still hold (minimum bytes per
// entry).
template <class V>
int SaveLoadCountOf(V& entries, size_t entryBytes, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  uint32_t count = static_cast<uint32_t>(entries.size());
  if (int code = SaveLoadWord32(count, cursor, size, mode)) return code;
  if (!reading) return kSuccess;
  if (!cursor->HasRoom(count, entryBytes)) {
    cursor->MarkFailed();
    return kStreamMismatch;
  }
  try {
    entries.resize(count);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return kSuccess;
}

}  // namespace

template <>
int EbkSubregionModels<double>::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  if (int code = SaveLoadByte(optionByte, cursor, size, mode)) return code;
  if (int code = SaveLoadByte(keepCurves, cursor, size, mode)) return code;
  working[0].clear();
  working[1].clear();
  if (int code = SaveLoadCountOf(trendCoefficients, 1, cursor, size, mode)) return code;
  for (SharedMatrix& t : trendCoefficients) {
    if (int code = SaveLoadOptionalVector(t, cursor, size, mode, *slot)) return code;
  }
  constexpr size_t kSummaryBytes = 5 * sizeof(double);
  if (int code = SaveLoadCountOf(summaries, kSummaryBytes, cursor, size, mode)) return code;
  for (EbkModelSummary<double>& s : summaries) {
    if (int code = SaveLoadBytes(kSummaryBytes, &s, cursor, size, mode)) return code;
  }
  constexpr size_t kCurveBytes = sizeof(FilletCurve<double>);
  if (int code = SaveLoadCountOf(curves, kCurveBytes, cursor, size, mode)) return code;
  for (FilletCurve<double>& c : curves) {
    if (int code = SaveLoadBytes(kCurveBytes, &c, cursor, size, mode)) return code;
  }
  return kSuccess;
}

}  // namespace qe_ns
