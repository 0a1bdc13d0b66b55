// The spill store of one kind of per-subset state of the empirical Bayesian
// method (log-bin tables, subset models or whitening states): an index of
// 16-byte records {slot id, size, offset}, one per subset, and 40
// append-only data files, one per context slot, so that the build workers
// never share a file or a scratch buffer.
//
// A record is the save/load block of one object, written contiguously into
// its slot's data file; rewriting a subset appends a new copy and redirects
// the index. Records are file input when read back: the index record's slot,
// offset and size are checked against the data file before anything is
// allocated.
//
// Threads: each writer uses its own slot's file and buffer and its own
// index positions; reads run after the writes.
//
// Save sets ("ThreadFileStorage" version 1): the key count, the index as
// part "ds34", the data file count (40), then per data file a presence byte
// and, for each non-empty one, the file as part "ds35-<k>", k counting the
// present files from 0. A load refuses another file count, a key count other
// than the index size, and any index record whose slot, offset or size does
// not fit its data file; absent files come back as empty temporary files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/whitening.h"
#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace qe_ns {

struct SpillIndexRecord {
  uint32_t slot;  // 0xFFFFFFFF when empty
  uint32_t size;
  uint64_t offset;
};
static_assert(sizeof(SpillIndexRecord) == 16, "the index record is 16 bytes");

inline constexpr uint32_t kSpillSlotCount = kContextSlotCount;
inline constexpr uint32_t kEmptySpillSlot = 0xFFFFFFFFu;

class ThreadFileStorage : public StatusSaver::StatusSaverFunctionality {
 public:
  using Scratch = std::vector<uint8_t>;

  ThreadFileStorage();
  ThreadFileStorage(const ThreadFileStorage&) = delete;
  ThreadFileStorage& operator=(const ThreadFileStorage&) = delete;

  // Temporary files (deleted with the store) in the folder (null: the
  // temporary folder), every index record empty. False on a storage failure.
  bool Initialize(int64_t recordCount, const wchar_t* folder);
  // Initialize for keyCount keys in the temporary folder, discarding every
  // earlier record and file: 0, or 2 when a file cannot be made.
  int Init(uint64_t keyCount);
  // True when the key's record holds bytes (false outside the index).
  bool HasRecord(int64_t key) const;
  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;
  int64_t KeyCount() const { return index_.size(); }

  // The record of recordIndex becomes the size bytes of data appended to the
  // data file of the slot (size 0: an empty record); the index is rewritten
  // only once the bytes are in the file. 0; 29 for an index outside the
  // store or a slot id beyond the data files; 2 when the bytes cannot be
  // written.
  int WriteRecord(int64_t recordIndex, uint32_t size, const uint8_t* data, uint32_t slotId);
  // The record's bytes into scratch (emptied for an empty record). 0; 29
  // when the index or its record does not fit the store (slot id, offset
  // and size against the data file); 2 when the bytes cannot be read or
  // buffered.
  int ReadRecord(int64_t recordIndex, Scratch& scratch) const;

  // Mode bit 0 serialises the object into the slot's scratch buffer and
  // writes it as the record; bit 1 reads the record and loads the object
  // from it. An empty record loads as 29 with the object untouched.
  int SwapLogBinTable(LogBinTable& table, int64_t recordIndex, int mode, const ContextSlot& slot);
  int SwapSubregionModel(EbkSubregionModels<double>& record, int64_t recordIndex, int mode, const ContextSlot& slot);
  int SwapWhitening(WhiteningState<double>& state, int64_t recordIndex, int mode, const ContextSlot& slot);

  Scratch& ScratchOf(uint32_t slotId) { return scratch_[slotId]; }
  int64_t DataFileSize(uint32_t slotId) const { return data_[slotId]->size(); }

 private:
  // Every index record fits the data files (after a load).
  bool IndexFitsFiles() const;

  share_ns::FileStorage2<SpillIndexRecord, int64_t, 1> index_;
  std::array<std::unique_ptr<share_ns::FileStorage2<char, int64_t, 1>>, kSpillSlotCount> data_;
  std::array<Scratch, kSpillSlotCount> scratch_;
};

// The serialisers of the swaps: mode bit 0 sizes the block, then writes it
// into scratch; bit 1 loads the object from scratch (29 when empty).
int SerializeLogBinTable(ThreadFileStorage::Scratch& scratch, LogBinTable& table, int mode);
int SerializeSubregionModels(ThreadFileStorage::Scratch& scratch, EbkSubregionModels<double>& record, int mode);
int SerializeWhiteningState(ThreadFileStorage::Scratch& scratch, WhiteningState<double>& state, int mode);

}  // namespace qe_ns
