// A growable array of fixed-size elements whose bytes live in a file and are
// reached through memory-mapped views of 1 MiB frames.
//
// share_ns::FileStorage2<T> is the file-backed share_ns::AbstractStorage<T>;
// its work is done by the untyped share_ns::PagedFileStorage, which knows
// only the element size. A frame is mapped on first use and stays mapped
// until the process-wide frame budget takes it back while nobody holds it, so
// stores of any size keep only about the budget of frames (64 or 256 MiB)
// mapped in the whole process.
//
// Files and modes (FileStorageMode::Mode):
//   1  a new file, created by the first growth in the given folder (the
//      temporary folder when none is given) under the given name, or under a
//      unique "~A4" name when none is given; read-write; deleted when the
//      store is destroyed, re-initialised or Delete()d while it holds it.
//   2  as 1, but the file has no name from its creation on (an existing file
//      of the given name is still replaced): it disappears when it is
//      closed, by any path, and also when the process is killed.
//   3  an existing finished file, read-only, opened by InitFile after its
//      trailer has been verified; deleted as in mode 1.
//   4  as 3, but never deleted by the store.
// Close() finishes a mode-1 file with its 72-byte trailer (element data
// followed by the trailer), after which it can be moved elsewhere and
// reopened in mode 3 or 4. Close() and Release() never delete a file.
//
// Failures: the sticky flag share_ns::FileStorageError() is raised on file,
// mapping and allocation failures; bool operations then return false, and
// resize and element access throw the integer 1. A file that cannot be
// opened or whose trailer does not match is refused with false and the flag
// untouched.
//
// Copies: a copy never shares its source's file. A copy of a writable store
// that holds a file gets a new unique file in the same folder holding the
// same elements; a copy of a read-only store reads the same file through its
// own descriptor in mode 4 (so the file is deleted once at most, by the
// source). A copy that cannot be made throws the integer 1.
//
// Thread safety: any number of threads may read and write elements at once
// through QueryPointer and ReleaseLock (each through its own iterators);
// concurrent writers must touch different elements. Growth beyond the
// capacity, clear, InitFile, Close, Release, Delete, copying and destruction
// exclude every other use of the store. A lock taken before a growth stays
// valid after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "qeengine/export.h"

namespace qe_platform {
class CriticalSection;
}

namespace share_ns {

namespace FileStorageMode {
enum Mode : int32_t {
  kNoMode = 0,
  kReadWrite = 1,               // mode 1
  kReadWriteDeleteOnClose = 2,  // mode 2
  kReadOnly = 3,                // mode 3
  kReadOnlyKeep = 4,            // mode 4
};
}  // namespace FileStorageMode

class QE_EXPORT PagedFileStorage {
 public:
  using LockToken = uintptr_t;

  static constexpr uint32_t kFrameShift = 20;
  static constexpr uint32_t kFrameSize = 1u << kFrameShift;
  static constexpr uint64_t kSignature = 0xBC2F2B086AB82AA4ull;

  PagedFileStorage(uint32_t element_size, uint64_t key);
  PagedFileStorage(const PagedFileStorage& other);
  PagedFileStorage& operator=(const PagedFileStorage& other);
  // When a file is open: unmaps, closes it and, in modes 1 and 3, deletes it.
  ~PagedFileStorage();

  // Binds the store to a file. An open file is first disposed of (unmapped,
  // closed and, in modes 1 and 3, deleted). folder: null keeps the folder
  // stored earlier, or takes the temporary folder when none is stored. name
  // and extension (either may be null; both null only in mode 1, where a
  // unique name is chosen when the file is created) must be single file-name
  // components. Modes 1 and 2 create nothing yet and return true. Modes 3
  // and 4 open the existing file and verify its trailer; a file that cannot
  // be opened, is shorter than 72 bytes, or whose trailer does not match this
  // store and process (or claims more data than the file holds) returns
  // false, is left closed and is never deleted. False also for a mode
  // outside 1 to 4.
  bool InitFile(FileStorageMode::Mode mode, const wchar_t* folder, const wchar_t* name,
                const wchar_t* extension);

  // Finishes and closes the file: in mode 1 the element data are followed by
  // the 72-byte trailer, the file is cut there and flushed (a failure raises
  // the flag, returns false and leaves the file open, unmapped); in every mode
  // the file is then unmapped and closed and stays on disk (a mode-2 file
  // disappears). Size and capacity become 0; mode and names are kept. False
  // when no file is open.
  bool Close();

  // When a file is open: unmaps and closes it; nothing is written or deleted.
  // Size and capacity keep their values. Afterwards the store may only be
  // re-initialised, closed (false) or destroyed.
  void Release();
  // As Release, and the file is deleted unless the mode is 4 (or 2, whose
  // file has no name any more).
  void Delete();
  // As Delete, for a store about to be dropped: a writable store's file
  // loses its name now, and its views are unmapped and the file closed on a
  // background thread (storage/background_file_release.h), so the caller
  // does not wait while the system takes the file's pages back.
  void DeleteInBackground();

  // The stored folder, name and extension (null when unset) and the mode.
  const wchar_t* GetPathName() const;
  const wchar_t* GetFileName() const;
  const wchar_t* GetExtName() const;
  FileStorageMode::Mode GetFileMode() const { return mode_; }
  // The full path of the file the store is bound to: folder, name and
  // extension joined; empty when no name is known yet.
  std::wstring GetFullPathName() const;
  bool HasOpenFile() const { return fd_ >= 0; }

  uint32_t ElementSize() const { return element_size_; }
  uint64_t Key() const { return key_; }
  // The element count, and the file's capacity in bytes (the length of the
  // current mapping).
  uint64_t ElementCount() const { return size_; }
  uint64_t Capacity() const { return capacity_; }
  // Frames of the current mapping: ceil(capacity / frame size).
  uint32_t FrameCount() const { return frame_count_; }
  // Bytes mapped per frame view: the frame size, plus element size - 1 when
  // the element size does not divide it, so that an element that starts in a
  // frame ends inside that frame's view.
  uint32_t ViewLength() const { return view_length_; }

  // The capacity that follows `capacity` in the growth rule: below 1 MiB ->
  // 1 MiB, below 256 MiB -> doubled, below 4 GiB -> plus 256 MiB, else plus
  // 1 GiB.
  static uint64_t NextCapacity(uint64_t capacity);

  // Takes a lock on frame k of the current mapping, mapping it when needed,
  // and returns its entry (the lock token); null (and the flag) when the
  // frame cannot be mapped or k is outside the mapping. Give the lock back
  // with ReleaseFrameLock.
  uintptr_t* QueryFrame(uint32_t frame) const;
  // Gives back a lock taken by QueryFrame or QueryPointer.
  static void ReleaseFrameLock(LockToken token);
  // The base address of the view of a frame whose lock is held.
  static unsigned char* FrameAddress(const uintptr_t* entry);

 protected:
  // size := 0; file, capacity and mappings stay.
  void ClearElements() { size_ = 0; }
  // size := n, growing the file when n elements exceed the capacity; throws
  // the integer 1 (flag raised) when it cannot, or when n is negative or
  // n x element size overflows.
  void ResizeElements(int64_t n);
  // As QueryFrame for the frame holding byte, but throws the integer 1.
  uintptr_t* AcquireFrame(uint64_t byte) const;

 private:
  bool Resize(uint64_t bytes);
  bool Map();
  void UnMap();
  // The registrations of the store's views, which the store then forgets.
  std::vector<int32_t> TakeMappings();
  bool MapFrame(uint32_t frame) const;
  bool SetPathName(const wchar_t* folder);
  bool SetFileExtName(const wchar_t* name, const wchar_t* extension);
  bool CreateTemporaryFileExtName();
  bool CreateTemporaryPath();
  bool CreateFile();
  bool OpenExisting();
  void DisposeFile(bool delete_file);
  void ForgetClosedFile();
  void CopyFrom(const PagedFileStorage& other);
  void Swap(PagedFileStorage& other) noexcept;
  bool Writable() const;

  uint32_t element_size_;
  uint32_t view_length_;
  std::unique_ptr<qe_platform::CriticalSection> lock_;
  // Registrations in the frame registry of every mapping made since the last
  // UnMap, oldest first; the last one is current.
  std::vector<int32_t> registrations_;
  int32_t current_registration_ = -1;
  uint64_t key_;
  uint64_t signature_ = kSignature;
  FileStorageMode::Mode mode_ = FileStorageMode::kNoMode;
  int fd_ = -1;
  // The descriptor of a mode-1 file finished by Close, kept until the store
  // lets go of the file (re-initialised or destroyed): it holds the file's
  // owner lock, so that no other process takes a temporary file for a
  // leftover between its Close and its move into a save set.
  int closed_fd_ = -1;
  std::optional<std::wstring> folder_;
  std::optional<std::wstring> name_;
  std::optional<std::wstring> extension_;
  uint64_t size_ = 0;      // elements
  uint64_t capacity_ = 0;  // bytes
  uint32_t frame_count_ = 0;
  uintptr_t* frame_table_ = nullptr;
};

// The file-backed typed store. Instances for 32-bit integers, float and bool
// are part of the library's interface; others are built by the library.
template <class T, class Position = int64_t, int kVariant = 1>
class QE_EXPORT FileStorage2 : public AbstractStorage<T, Position>, public PagedFileStorage {
  static_assert(std::is_trivially_copyable_v<T>, "stored elements are plain bytes");

 public:
  using LockToken = typename AbstractStorage<T, Position>::LockToken;

  explicit FileStorage2(uint64_t key = 0) : PagedFileStorage(sizeof(T), key) {}
  FileStorage2(const FileStorage2&) = default;
  FileStorage2& operator=(const FileStorage2&) = default;
  ~FileStorage2() override = default;

  void clear() override { ClearElements(); }
  bool empty() const override { return ElementCount() == 0; }
  Position size() const override { return static_cast<Position>(ElementCount()); }
  void resize(Position n) override { ResizeElements(static_cast<int64_t>(n)); }
  void ReleaseLock(LockToken token) const override { ReleaseFrameLock(token); }
  LockToken QueryPointer(const T*& pointer, Position& first, Position& end, Position position) const override {
    return Window(pointer, first, end, position);
  }
  LockToken QueryPointer(T*& pointer, Position& first, Position& end, Position position) override {
    T* p;
    const LockToken token = Window(p, first, end, position);
    pointer = p;
    return token;
  }

 private:
  // The window of the frame holding position: the positions whose first byte
  // lies in that frame. The caller keeps 0 <= position and position x
  // element size below the capacity; a frame outside the mapping throws.
  LockToken Window(auto*& pointer, Position& first, Position& end, Position position) const {
    constexpr uint64_t kSize = sizeof(T);
    const uint64_t byte = static_cast<uint64_t>(position) * kSize;
    uintptr_t* entry = AcquireFrame(byte);
    const uint64_t frame_byte = byte & ~static_cast<uint64_t>(kFrameSize - 1);
    const uint64_t window_first = (frame_byte + kSize - 1) / kSize;
    const uint64_t window_end = (frame_byte + kFrameSize - 1) / kSize + 1;
    first = static_cast<Position>(window_first);
    end = static_cast<Position>(window_end);
    pointer = reinterpret_cast<T*>(FrameAddress(entry) + (window_first * kSize - frame_byte));
    return reinterpret_cast<LockToken>(entry);
  }
};

extern template class FileStorage2<int32_t, int64_t, 1>;
extern template class FileStorage2<float, int64_t, 1>;
extern template class FileStorage2<bool, int64_t, 1>;

}  // namespace share_ns
