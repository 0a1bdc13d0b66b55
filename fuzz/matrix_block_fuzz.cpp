// Reads arbitrary bytes as the optional-matrix block of a saved state. The
// read must end with 0, 2 or 29 and never touch bytes beyond the input nor
// allocate more than the input can describe; an accepted matrix must hold
// exactly the rows × cols values the input paid for, and written again it
// must read back to the same values (non-finite ones as NaN).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"
#include "qeengine/state_stream.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::SharedMatrix;
using qe_ns::StreamCursor;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qe_ns::ContextSlotHolder holder;
  SharedMatrix handle;
  StreamCursor cursor = StreamCursor::ForReading(data, size);
  uint32_t counted = 0;
  const int code = SharedMatrix::SaveLoadOptionalMatrix(handle, &cursor, &counted, qe_ns::kStreamRead, holder.Slot());
  Check(code == qe_ns::kSuccess || code == qe_ns::kNotEnoughMemory || code == qe_ns::kStreamMismatch);
  if (code != qe_ns::kSuccess) return 0;
  if (handle.Node() != nullptr) {
    const auto& m = handle.Matrix<double>();
    // Flag, two sizes and the values: the bytes the read consumed.
    Check(size - cursor.Left() == 9 + static_cast<size_t>(m.Rows()) * m.Cols() * sizeof(double));
  }

  uint32_t needed = 0;
  Check(SharedMatrix::SaveLoadOptionalMatrix(handle, nullptr, &needed, qe_ns::kStreamWrite, holder.Slot()) == 0);
  std::vector<uint8_t> again(needed);
  StreamCursor writer(again.data(), again.size());
  uint32_t written = 0;
  Check(SharedMatrix::SaveLoadOptionalMatrix(handle, &writer, &written, qe_ns::kStreamWrite, holder.Slot()) == 0);
  SharedMatrix copy;
  StreamCursor reader = StreamCursor::ForReading(again.data(), again.size());
  uint32_t read = 0;
  Check(SharedMatrix::SaveLoadOptionalMatrix(copy, &reader, &read, qe_ns::kStreamRead, holder.Slot()) == 0);
  Check(reader.Left() == 0);
  Check((copy.Node() == nullptr) == (handle.Node() == nullptr));
  if (copy.Node() != nullptr) {
    const auto& a = handle.Matrix<double>();
    const auto& b = copy.Matrix<double>();
    Check(a.Rows() == b.Rows() && a.Cols() == b.Cols());
    // Non-finite values come back as NaN, any other value bit for bit.
    for (uint64_t i = 0; i < a.ElementCount(); ++i) {
      const double x = a.Values()[i];
      const double y = b.Values()[i];
      Check(std::isfinite(x) ? std::memcmp(&x, &y, sizeof x) == 0 : std::isnan(y));
    }
  }
  return 0;
}
