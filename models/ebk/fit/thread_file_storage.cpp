/*
 * Spills per-subset objects to disk and brings them back by record number. A Swap call serializes
 * the object into the scratch buffer of the caller's slot, appends those bytes to that slot's file
 * and then stores slot, size and offset in a shared index; reading runs the same path backwards.
 * The index names the file, so a record can be read under another slot than the one that wrote it.
 * Initialize must succeed before records are written or read.
 */
#include "models/ebk/fit/thread_file_storage.h"

#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "storage/storage_bytes.h"

namespace qe_ns {
namespace {

// Counts the block, sizes the buffer to it, writes it; or loads the object
// from the buffer. An empty buffer is no block: nothing to load.
template <class SaveLoad>
int Serialize(ThreadFileStorage::Scratch& scratch, int mode, SaveLoad&& saveLoad) {
  // Writing runs saveLoad twice: without a cursor to count, then into a buffer of exactly that
  // size, so both passes must produce the same number of bytes. A count of 0 leaves the buffer
  // empty and still succeeds. With both mode bits set, the object is written and then loaded back.
  if ((mode & kStreamWrite) != 0) {
    scratch.clear();
    uint32_t count = 0;
    if (int code = saveLoad(nullptr, &count, kStreamWrite)) return code;
    if (count != 0) {
      try {
        scratch.resize(count);
      } catch (const std::bad_alloc&) {
        ResetFloatingPointUnit();
        return kNotEnoughMemory;
      }
      StreamCursor cursor(scratch.data(), scratch.size());
      uint32_t written = 0;
      if (int code = saveLoad(&cursor, &written, kStreamWrite)) return code;
    }
  }
  if ((mode & kStreamRead) != 0) {
    if (scratch.empty()) return kStreamMismatch;
    StreamCursor cursor = StreamCursor::ForReading(scratch.data(), scratch.size());
    if (int code = saveLoad(&cursor, nullptr, kStreamRead)) return code;
  }
  return kSuccess;
}

}  // namespace

int SerializeLogBinTable(ThreadFileStorage::Scratch& scratch, LogBinTable& table, int mode) {
  // The counting pass and the writing pass share one deflated stream.
  std::vector<uint8_t> deflated;
  // A read gets no deflated buffer, since it takes its bytes from the cursor.
  return Serialize(scratch, mode, [&](StreamCursor* c, uint32_t* s, int m) {
    return LogBinTable::SaveLoad(table, c, s, m, (m & kStreamRead) != 0 ? nullptr : &deflated);
  });
}

int SerializeSubregionModels(ThreadFileStorage::Scratch& scratch, EbkSubregionModels<double>& record, int mode) {
  // Even a pure write changes the record: its SaveLoad clears the working lists in every mode.
  return Serialize(scratch, mode, [&](StreamCursor* c, uint32_t* s, int m) { return record.SaveLoad(c, s, m); });
}

int SerializeWhiteningState(ThreadFileStorage::Scratch& scratch, WhiteningState<double>& state, int mode) {
  return Serialize(scratch, mode, [&](StreamCursor* c, uint32_t* s, int m) { return state.SaveLoad(c, s, m); });
}

ThreadFileStorage::ThreadFileStorage() {
  // One file object per slot is created here but not opened; Initialize does that.
  for (auto& d : data_) d = std::make_unique<share_ns::FileStorage2<char, int64_t, 1>>();
}

bool ThreadFileStorage::Initialize(int64_t recordCount, const wchar_t* folder) {
  try {
    if (!index_.InitFile(share_ns::FileStorageMode::kReadWrite, folder, nullptr, nullptr)) return false;
    for (auto& d : data_) {
      if (!d->InitFile(share_ns::FileStorageMode::kReadWrite, folder, nullptr, nullptr)) return false;
    }
    index_.resize(recordCount);
    // Every entry starts with size 0, so a record that was never written reads back as an empty
    // block instead of stray bytes.
    const SpillIndexRecord empty{kEmptySpillSlot, 0, 0};
    for (auto it = index_.begin(), end = index_.end(); it != end; ++it) *it = empty;
  } catch (int) {
    ResetFloatingPointUnit();
    return false;
  }
  return true;
}

int ThreadFileStorage::WriteRecord(int64_t recordIndex, uint32_t size, const uint8_t* data, uint32_t slotId) {
  if (recordIndex < 0 || recordIndex >= index_.size()) return kStreamMismatch;
  SpillIndexRecord record{kEmptySpillSlot, 0, 0};
  // An empty block writes no bytes and just resets the index entry, which makes any earlier block
  // under this number unreachable.
  if (size != 0) {
    if (slotId >= kSpillSlotCount) return kStreamMismatch;
    share_ns::FileStorage2<char, int64_t, 1>& file = *data_[slotId];
    // Blocks are appended, never overwritten: in a file of 100 bytes a block of 40 gets offset
    // 100. Rewriting a record moves its index entry to the new block and leaves the old bytes in
    // the file.
    const int64_t offset = file.size();
    if (!share_ns::WriteStorageBytes(file, data, offset, size)) return kNotEnoughMemory;
    record = {slotId, size, static_cast<uint64_t>(offset)};
  }
  // The index is updated last, so a failed write leaves the entry pointing at the previous,
  // complete block.
  try {
    *(index_.begin() + recordIndex) = record;
  } catch (int) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return kSuccess;
}

int ThreadFileStorage::ReadRecord(int64_t recordIndex, Scratch& scratch) const {
  if (recordIndex < 0 || recordIndex >= index_.size()) return kStreamMismatch;
  SpillIndexRecord record{};
  try {
    record = *(index_.begin() + recordIndex);
  } catch (int) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // Success with an empty buffer; Serialize then turns it into a stream mismatch when an object is
  // to be loaded.
  if (record.size == 0) {
    scratch.clear();
    return kSuccess;
  }
  if (record.slot >= kSpillSlotCount) return kStreamMismatch;
  // The file is chosen by the slot stored at writing, not by the reader's.
  const share_ns::FileStorage2<char, int64_t, 1>& file = *data_[record.slot];
  const uint64_t length = static_cast<uint64_t>(file.size());
  // Comparing with the remaining length avoids a sum that could wrap. With length 100 and offset
  // 90, a size of 20 exceeds the remaining 10 and is refused before the buffer is resized.
  if (record.offset > length || record.size > length - record.offset) return kStreamMismatch;
  try {
    scratch.resize(record.size);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  if (!share_ns::ReadStorageBytes(file, scratch.data(), static_cast<int64_t>(record.offset), record.size)) {
    return kNotEnoughMemory;
  }
  return kSuccess;
}

namespace {

template <class SerializeFn>
int Swap(ThreadFileStorage& storage, int64_t recordIndex, int mode, const ContextSlot& slot, SerializeFn&& serialize) {
  const uint32_t slotId = slot.id;
  if (slotId >= kSpillSlotCount) return kStreamMismatch;
  // The buffer belongs to the slot and is reused by every call under it, so two calls under one
  // slot must not overlap.
  ThreadFileStorage::Scratch& scratch = storage.ScratchOf(slotId);
  // Writing comes first, so with both bits set the object is read back from the file, not from the
  // buffer just filled.
  if ((mode & kStreamWrite) != 0) {
    if (int code = serialize(scratch, kStreamWrite)) return code;
    if (int code = storage.WriteRecord(recordIndex, static_cast<uint32_t>(scratch.size()), scratch.data(), slotId)) {
      return code;
    }
  }
  if ((mode & kStreamRead) != 0) {
    if (int code = storage.ReadRecord(recordIndex, scratch)) return code;
    if (int code = serialize(scratch, kStreamRead)) return code;
  }
  return kSuccess;
}

}  // namespace

int ThreadFileStorage::SwapLogBinTable(LogBinTable& table, int64_t recordIndex, int mode, const ContextSlot& slot) {
  // The index doesn't store what kind of object a block holds. Within one storage a record number
  // must be read with the same Swap method that wrote it, and writing another kind under that
  // number replaces the block.
  return Swap(*this, recordIndex, mode, slot, [&](Scratch& s, int m) { return SerializeLogBinTable(s, table, m); });
}

int ThreadFileStorage::SwapSubregionModel(EbkSubregionModels<double>& record, int64_t recordIndex, int mode,
                                          const ContextSlot& slot) {
  return Swap(*this, recordIndex, mode, slot,
              [&](Scratch& s, int m) { return SerializeSubregionModels(s, record, m); });
}

int ThreadFileStorage::SwapWhitening(WhiteningState<double>& state, int64_t recordIndex, int mode,
                                     const ContextSlot& slot) {
  return Swap(*this, recordIndex, mode, slot, [&](Scratch& s, int m) { return SerializeWhiteningState(s, state, m); });
}

}  // namespace qe_ns
