// The record cursor of a record table: reads and writes byte ranges of the
// table's record store while keeping one storage frame (window) and its lock
// token between calls, so that consecutive records of one frame cost one copy
// each and no call into the store.
//
// A cursor is attached to a store by the table's InitStatus (at position 0,
// with an empty window). A range outside the held window makes the cursor
// give the frame back and ask the store for the frame of the next position
// (the writable form of QueryPointer, for reads and writes alike). Ranges
// must lie inside the store's size: one that does not is refused by throwing
// the integer 1 before any byte moves, as a store does when a frame cannot be
// mapped; nothing is caught here. The window kept never reaches past the
// store's size at the time it was fetched.
//
// The holder gives the last frame back with ReleaseFrame (the destructor
// does too) before the store is closed, grown, cleared or destroyed. A copy
// takes the store and the position, never the window or token. One cursor
// belongs to one thread; cursors of one store share nothing but the store.
#pragma once

#include <cstdint>
#include <cstring>

#include "qeengine/abstract_storage.h"
#include "qeengine/export.h"

namespace share_ns {

class QE_EXPORT DataTableStatus {
 public:
  using Storage = AbstractStorage<char, int64_t>;

  DataTableStatus() = default;
  DataTableStatus(const DataTableStatus& other) : storage_(other.storage_), position_(other.position_) {}
  DataTableStatus& operator=(const DataTableStatus& other) {
    if (this != &other) {
      ReleaseFrame();
      storage_ = other.storage_;
      position_ = other.position_;
    }
    return *this;
  }
  ~DataTableStatus() { ReleaseFrame(); }

  // Attaches to storage (null detaches) at position 0 with an empty window;
  // a held frame is given back first.
  void Attach(Storage* storage) {
    ReleaseFrame();
    storage_ = storage;
    position_ = 0;
  }

  // Copies the bytes [offset, offset + size) of the store into destination.
  void Read(int64_t offset, void* destination, uint32_t size) {
    if (offset >= first_ && offset < end_ && static_cast<int64_t>(size) <= end_ - offset) {
      std::memcpy(destination, memory_ + (offset - first_), size);
      position_ = offset + size;
      return;
    }
    Transfer(offset, destination, size, false);
  }

  // The bytes [offset, offset + size) in place when the held window covers
  // them, else null; nothing is fetched and the position stays. Valid
  // while the window is held: until a transfer outside it or ReleaseFrame.
  const char* Peek(int64_t offset, uint32_t size) const {
    if (offset >= first_ && offset < end_ && static_cast<int64_t>(size) <= end_ - offset) {
      return memory_ + (offset - first_);
    }
    return nullptr;
  }

  // Copies size bytes from source into the store at offset; the store does
  // not grow.
  void Write(int64_t offset, const void* source, uint32_t size) {
    if (offset >= first_ && offset < end_ && static_cast<int64_t>(size) <= end_ - offset) {
      std::memcpy(memory_ + (offset - first_), source, size);
      position_ = offset + size;
      return;
    }
    Transfer(offset, const_cast<void*>(source), size, true);
  }

  // Gives the held frame back (if any) and empties the window.
  void ReleaseFrame() {
    if (token_ != 0 && storage_ != nullptr) storage_->ReleaseLock(token_);
    token_ = 0;
    first_ = 0;
    end_ = 0;
    memory_ = nullptr;
  }

  Storage* storage() const { return storage_; }
  // The position after the last range transferred.
  int64_t position() const { return position_; }
  int64_t window_first() const { return first_; }
  int64_t window_end() const { return end_; }
  Storage::LockToken token() const { return token_; }

 private:
  void Transfer(int64_t offset, void* buffer, uint32_t size, bool write);

  Storage* storage_ = nullptr;
  int64_t position_ = 0;
  int64_t first_ = 0;
  int64_t end_ = 0;
  char* memory_ = nullptr;
  Storage::LockToken token_ = 0;
};

}  // namespace share_ns
