/*
 * Divides a planar data set into overlapping subsets and keeps the result as a saved state that
 * later runs can reuse. Build works under the mutex of its key: a matching saved state ends it at
 * once, otherwise it copies the records, divides their ids into cores, fills the members, builds
 * the record index and saves. The later steps work on stores the earlier ones fill, so their order
 * is fixed. Register gives saving and loading one layout.
 */
#include "models/ebk/build/data_storage_construct_subregions.h"

#include <cmath>
#include <string>

#include "models/ebk/build/subregion_counts.h"
#include "models/ebk/build/subregion_keys.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace {

using Subregions = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using F = share_ns::FieldStorageBase;
using namespace qe_ns;


const wchar_t* const kParts[6] = {
    StatusSaver::PartNames::kSubsetIndexRecords, StatusSaver::PartNames::kSubsetIndex23,
    StatusSaver::PartNames::kSubsetIndex24,      StatusSaver::PartNames::kSubsetRecords,
    StatusSaver::PartNames::kSubsetIndex26,      StatusSaver::PartNames::kSubsetIndex27};

}  // namespace

// A two-way level costs n steps and a three-way level 2n, and the parts of a level add up to n
// again, so the total is n * (2k + j): 10 ids with k = 1 and j = 1 give 20 + (3 + 3 + 4) = 30.
// Neither count may be negative, because the recursion ends only when both are 0.
uint64_t Subregions::CountSplitSteps(int64_t n, int k, int j) {
  if (k == 0 && j == 0) return 0;
  // Two-way cuts come first while more than four remain: k = 1 and j = 6 goes two-way twice, then
  // three-way, then two-way four times.
  if (j > 4 || k == 0)
    return static_cast<uint64_t>(n) + CountSplitSteps(n >> 1, k, j - 1) + CountSplitSteps(n - (n >> 1), k, j - 1);
  const int64_t q1 = n / 3, q2 = (n - q1) / 2, q3 = n - q1 - q2;
  return 2 * static_cast<uint64_t>(n) + CountSplitSteps(q1, k - 1, j) + CountSplitSteps(q2, k - 1, j) +
         CountSplitSteps(q3, k - 1, j);
}

int Subregions::Build(qe_ns::DataStorage2D* data, unsigned int subsetSize, const volatile int32_t& cancel,
                      share_ns::ProgressBar* progress, double overlapFactor) {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  try {
    const int64_t n = data->GetnRecords();
    const PlanarSubsetCounts counts = PlanarSubsetCountsOf(n, subsetSize, overlapFactor);
    uint8_t table[16];
    int code = data->QueryMD5(table, true);
    if (code != kSuccess) return code;
    StreamSaverKeeper keeper;
    AddPlanarBuildKey(keeper, table, counts);
    std::wstring name;
    code = KeyStateName(name, keeper, L"-e1");
    if (code != kSuccess) return code;

    // The counts and the digest are settled before the lock because they form the name. Holding
    // the mutex from load to save makes a second process with the same key wait and then find the
    // finished state.
    NamedProcessMutex mutex;
    mutex.LockResource(name);
    // Loading writes into this object's own fields, so they are compared with the fresh counts
    // only afterwards; on a mismatch they are set again and the stores reset before the division
    // starts.
    if (SaveLoadFile(name.c_str(), StatusSaver::kLoad) && m_nThreeWaySplits == counts.threeWay &&
        m_nTwoWaySplits == counts.twoWay &&
        ValidLoaded(n, counts.subsetSize, PlanarSubsetCount(counts.threeWay, counts.twoWay)))
      return kSuccess;

    m_nSubsetSize = counts.subsetSize;
    m_nThreeWaySplits = counts.threeWay;
    m_nTwoWaySplits = counts.twoWay;
    if (!ResetStores()) return kNotEnoughMemory;

    // The points, once, so that the division reads 32-byte records by id.
    const bool hasField2 = data->IsField(F::kRecordWeight);
    m_Points.resize(n);
    {
      share_ns::DataTableStatus cursor;
      data->InitStatus(cursor);
      share_ns::AbstractStorage<SubregionPoint, int64_t>::iterator out(&m_Points, 0);
      for (int64_t i = 0; i < n; ++i, ++out) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        SubregionPoint p{};
        double xy[2];
        if (!data->GetCoordinates(i, xy, 0, cursor) || !data->GetField(i, F::kValue, &p.value, 0, cursor))
          return kNotEnoughMemory;
        p.x = xy[0];
        p.y = xy[1];
        p.field2 = 1.0;
        if (hasField2 && !data->GetField(i, F::kRecordWeight, &p.field2, 0, cursor)) return kNotEnoughMemory;
        // The orders of the division are not defined for non-finite keys.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.value) || !std::isfinite(p.field2))
          return kSourceDatasetsProblem;
        *out = p;
      }
      cursor.ReleaseFrame();
    }
    m_IndexLists[0].resize(n);
    {
      share_ns::AbstractStorage<int64_t, int64_t>::iterator out(&m_IndexLists[0], 0);
      for (int64_t i = 0; i < n; ++i, ++out) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        *out = i;
      }
    }
    bar.SetTotal(static_cast<int64_t>(CountSplitSteps(n, m_nThreeWaySplits, m_nTwoWaySplits)));
    {
      SplitScratch scratch;
      uint64_t counter = 0;
      code = SplitRange(0, n, m_nThreeWaySplits, m_nTwoWaySplits, scratch, cancel, bar, counter);
      if (code != kSuccess) return code;
    }

    share_ns::DataStorage<double, 1, 2>::RecordPos pos;
    // Feeds records to take until it declines one or NextRecord gives a negative id. Neither
    // ending is reported, so the user of this function must notice by itself when too few records
    // came.
    auto nearest = [&](const double* centre, uint32_t count, const std::function<bool(int64_t)>& take) {
      data->InitQuery(pos, -1, false, centre, 1.0, 0.0, true, static_cast<int>(count), false);
      double d2 = 0.0, offsets[2] = {};
      for (;;) {
        const int64_t r = data->NextRecord(pos, &d2, offsets);
        if (r < 0 || !take(r)) break;
      }
    };
    code = FillMembers(nearest, cancel);
    if (code != kSuccess) return code;
    BuildRecordIndex();
    // A failed save fails the whole Build, although the division in memory is complete by then.
    if (!SaveLoadFile(name.c_str(), StatusSaver::kSave)) return kNotEnoughMemory;
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

bool Subregions::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                          StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    // The chain stops at the first failure, so version and tag are tested before the counts are
    // touched. A load that fails later may already have changed them.
    return RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
           RegisterInt32(file, offset, m_nSubsetSize, op) && RegisterInt32(file, offset, m_nThreeWaySplits, op) &&
           RegisterInt32(file, offset, m_nTwoWaySplits, op) && RegisterStores(name, file, offset, op, kParts);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}
