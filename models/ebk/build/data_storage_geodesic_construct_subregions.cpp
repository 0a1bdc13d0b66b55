/*
 * Divides a data set on the sphere into overlapping subsets, taking the cores from the data set's
 * own node tree instead of computing cuts. Build looks for a saved state under the mutex of its
 * key and, without a usable one, copies the records, walks the tree to collect the cores, fills
 * the members around them, builds the record index and saves. The node tree must therefore exist
 * before Build is called. Register gives saving and loading one layout.
 */
#include "models/ebk/build/data_storage_geodesic_construct_subregions.h"

#include <cmath>
#include <string>
#include <vector>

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

using Subregions = DataStorageGeodesicConstructSubregions<qe_ns::DataStorage3DGeodesic, 1, 2>;
using F = share_ns::FieldStorageBase;
using namespace qe_ns;


const wchar_t* const kParts[6] = {
    StatusSaver::PartNames::kGeodesicSubsetIndexRecords, StatusSaver::PartNames::kGeodesicSubsetIndex31,
    StatusSaver::PartNames::kGeodesicSubsetIndex32,      StatusSaver::PartNames::kGeodesicSubsetRecords,
    StatusSaver::PartNames::kGeodesicSubsetIndex36,      StatusSaver::PartNames::kGeodesicSubsetIndex37};

}  // namespace

int Subregions::Build(qe_ns::DataStorage3DGeodesic* data, unsigned int subsetSize, const volatile int32_t& cancel,
                      share_ns::ProgressBar* progress, double overlapFactor) {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  try {
    const int64_t n = data->GetnRecords();
    const GeodesicSubsetCounts counts = GeodesicSubsetCountsOf(n, subsetSize, overlapFactor);
    uint8_t table[16];
    int code = data->QueryMD5(table, true);
    if (code != kSuccess) return code;
    StreamSaverKeeper keeper;
    AddGeodesicBuildKey(keeper, table, counts);
    std::wstring name;
    code = KeyStateName(name, keeper, L"-e3");
    if (code != kSuccess) return code;

    NamedProcessMutex mutex;
    mutex.LockResource(name);
    // The number of subsets follows from the node tree and is not known at this point, so -1 is
    // passed in place of an expected count; the core size is compared here instead.
    if (SaveLoadFile(name.c_str(), StatusSaver::kLoad) && m_nCoreSize == counts.coreSize &&
        ValidLoaded(n, counts.subsetSize, -1))
      return kSuccess;

    m_nSubsetSize = counts.subsetSize;
    m_nCoreSize = counts.coreSize;
    if (!ResetStores()) return kNotEnoughMemory;

    const bool hasField2 = data->IsField(F::kRecordWeight);
    m_Points.resize(n);
    {
      share_ns::DataTableStatus cursor;
      data->InitStatus(cursor);
      share_ns::AbstractStorage<GeodesicSubregionPoint, int64_t>::iterator out(&m_Points, 0);
      for (int64_t i = 0; i < n; ++i, ++out) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        GeodesicSubregionPoint p{};
        double xyz[3];
        if (!data->GetCoordinates(i, xyz, 0, cursor) || !data->GetField(i, F::kValue, &p.value, 0, cursor))
          return kNotEnoughMemory;
        p.x = xyz[0];
        p.y = xyz[1];
        p.z = xyz[2];
        // Without the field every record gets 1.0, which also passes the finite check below.
        p.field2 = 1.0;
        if (hasField2 && !data->GetField(i, F::kRecordWeight, &p.field2, 0, cursor)) return kNotEnoughMemory;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.value) ||
            !std::isfinite(p.field2))
          return kSourceDatasetsProblem;
        *out = p;
      }
      cursor.ReleaseFrame();
    }
    // List 0 starts with each id at its own position, so a node's range of records is also a range
    // of this list. That lets the walk below copy node.first and node.end straight into a core.
    m_IndexLists[0].resize(n);
    {
      share_ns::AbstractStorage<int64_t, int64_t>::iterator out(&m_IndexLists[0], 0);
      for (int64_t i = 0; i < n; ++i, ++out) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        *out = i;
      }
    }
    // The cores come in ascending record order, so the end of the latest one serves as the
    // progress step and the last core brings it to n.
    bar.SetTotal(n);

    // Cores: the first nodes from the root of at most k records, or leaves;
    // the first child is walked first, so the cores come in record order.
    if (data->GetnNodes() <= 0) return kNotEnoughMemory;
    {
      // Node 0 is the root. With a core size of 100, a root of 250 records is replaced by its
      // children, say 0 to 125 and 125 to 250; both are still too large, so their children of 62
      // or 63 records become the cores.
      std::vector<int64_t> stack{0};
      share_ns::DataStorageGeodesicNode node{};
      while (!stack.empty()) {
        const int64_t at = stack.back();
        stack.pop_back();
        if (!data->GetNode(at, node)) return kNotEnoughMemory;
        // A leaf becomes a core even when it holds more than m_nCoreSize records, since it cannot
        // be divided further; the core size is thus no upper bound.
        if (node.end - node.first <= m_nCoreSize || node.child[0] < 0) {
          SubregionRecord core{};
          core.begin[0] = node.first;
          core.end[0] = node.end;
          const int64_t i = m_Subregions.size();
          m_Subregions.resize(i + 1);
          m_Subregions.SetValue(i, core);
          bar.SetStep(node.end);
        } else {
          // The stack returns the last node pushed, so child 0 has to be pushed after child 1 to
          // keep the cores in record order.
          stack.push_back(node.child[1]);
          stack.push_back(node.child[0]);
        }
      }
    }

    share_ns::DataStorageGeodesic<double>::RecordPos pos;
    // The position is shared by all calls and InitQuery starts it anew for each centre, so one
    // search must end before the next begins.
    auto nearest = [&](const double* centre, uint32_t count, const std::function<bool(int64_t)>& take) {
      data->InitQuery(pos, -1, false, centre, 1.0, 0.0, true, static_cast<int>(count), false);
      double d2 = 0.0, offsets[3] = {};
      for (;;) {
        const int64_t r = data->NextRecord(pos, &d2, offsets);
        if (r < 0 || !take(r)) break;
      }
    };
    code = FillMembers(nearest, cancel);
    if (code != kSuccess) return code;
    BuildRecordIndex();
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
    // Saving and loading run through the same sequence, so a changed order or width needs a new
    // kRegisterVersion to keep older states from being misread.
    return RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
           RegisterInt32(file, offset, m_nSubsetSize, op) && RegisterInt64(file, offset, m_nCoreSize, op) &&
           RegisterStores(name, file, offset, op, kParts);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}
