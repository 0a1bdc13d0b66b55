// The spill store as a member of a save set, and its re-initialisation.
#include <limits>

#include "models/ebk/fit/thread_file_storage.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace qe_ns {
namespace {

constexpr int32_t kRegisterVersion = 1;
constexpr const wchar_t* kRegisterTag = L"ThreadFileStorage";

}  // namespace

int ThreadFileStorage::Init(uint64_t keyCount) {
  // A count above the int64_t maximum, such as 2^63, would turn negative in the cast, so it is
  // refused before Initialize runs.
  if (keyCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kNotEnoughMemory;
  return Initialize(static_cast<int64_t>(keyCount), nullptr) ? kSuccess : kNotEnoughMemory;
}

bool ThreadFileStorage::HasRecord(int64_t key) const {
  if (key < 0 || key >= index_.size()) return false;
  // An int thrown by the read counts as no record.
  try {
    return index_.GetValue(key).size != 0;
  } catch (int) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool ThreadFileStorage::IndexFitsFiles() const {
  uint64_t sizes[kSpillSlotCount];
  for (uint32_t i = 0; i < kSpillSlotCount; ++i) sizes[i] = static_cast<uint64_t>(data_[i]->size());
  share_ns::AbstractStorage<SpillIndexRecord, int64_t>::const_iterator it(&index_, 0);
  for (int64_t k = 0, n = index_.size(); k < n; ++k, ++it) {
    const SpillIndexRecord r = *it;
    if (r.size == 0) {
      // Never written ({0, 0, 0}) or written empty ({0xFFFFFFFF, 0, 0}).
      if (r.offset != 0 || (r.slot != 0 && r.slot != kEmptySpillSlot)) return false;
      continue;
    }
    // The slot is tested first because it indexes sizes, and the offset before the subtraction
    // because the values are unsigned. In a 100-byte file, offset 90 leaves 10 bytes, so size 20
    // is refused; offset 120 would wrap the difference to a huge number.
    if (r.slot >= kSpillSlotCount || r.offset > sizes[r.slot] || r.size > sizes[r.slot] - r.offset) return false;
  }
  return true;
}

// Saving and loading run through the same calls, so their order is the stored layout and changing
// it changes the format.
bool ThreadFileStorage::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                 StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    int64_t keys = index_.size();
    if (!RegisterInt32Checked(file, offset, kRegisterVersion, op) || !RegisterTag(file, offset, kRegisterTag, op) ||
        !RegisterInt64(file, offset, keys, op) ||
        !RegisterStorageFile(file, offset, index_, name, PartNames::kThreadFileIndex, op))
      return false;
    // On a load keys now holds the stored count, which can be compared only after the index itself
    // has been read.
    if (op == kLoad && keys != index_.size()) return false;
    int32_t files = static_cast<int32_t>(kSpillSlotCount);
    if (!RegisterInt32(file, offset, files, op) || files != static_cast<int32_t>(kSpillSlotCount)) return false;
    uint64_t present = 0;
    for (uint32_t i = 0; i < kSpillSlotCount; ++i) {
      share_ns::FileStorage2<char, int64_t, 1>& data = *data_[i];
      // On a load this starts false and takes the stored presence byte from RegisterBool.
      bool has = op == kSave && data.size() != 0;
      if (!RegisterBool(file, offset, has, op)) return false;
      if (!has) {
        if (op == kLoad && !data.InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr))
          return false;
        continue;
      }
      // Part numbers skip empty slots: with data in slots 0 and 3 the parts are 0 and 1, and the
      // presence bytes lead a load back to the right slots.
      wchar_t part[share_ns::kWideName128];
      if (share_ns::FormatWideName128(part, PartNames::kThreadFileDataFormat,
                                      static_cast<unsigned long long>(present++)) < 0 ||
          !RegisterStorageFile(file, offset, data, name, part, op))
        return false;
    }
    // The index check waits for the last data file, since a record may point into any of them.
    return op == kSave || IndexFitsFiles();
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

}  // namespace qe_ns
