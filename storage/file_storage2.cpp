#include "qeengine/file_storage2.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/file_mapping.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "storage/background_file_release.h"
#include "storage/storage_file_trailer.h"
#include "storage/storage_path.h"

namespace share_ns {
namespace {

static_assert(PagedFileStorage::kFrameSize == kStorageFrameSize);
static_assert(PagedFileStorage::kSignature == kStorageSignature);
static_assert(sizeof(uintptr_t) == sizeof(qe_ns::FrameEntry));

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kLinearGrowthFrom = 256 * kMiB;
constexpr uint64_t kLargeGrowthFrom = uint64_t{4} << 30;
constexpr uint64_t kLinearStep = 256 * kMiB;
constexpr uint64_t kLargeStep = uint64_t{1} << 30;
// Copies between files go through a buffer of this size.
constexpr size_t kCopyChunk = 1 << 20;

qe_ns::GlobalMappingCache& Registry() { return qe_ns::GlobalMappingCache::Instance(); }

// Raises the storage-error flag and reports false.
bool Fail() {
  RaiseFileStorageError();
  return false;
}

[[noreturn]] void Throw() {
  RaiseFileStorageError();
  throw 1;
}

bool CopyFileBytes(int from, int to, uint64_t length) {
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk)));
  for (uint64_t done = 0; done < length;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, kCopyChunk));
    if (qe_platform::ReadFileAt(from, buffer.data(), chunk, done) != static_cast<int64_t>(chunk)) return false;
    if (qe_platform::WriteFileAt(to, buffer.data(), chunk, done) != static_cast<int64_t>(chunk)) return false;
    done += chunk;
  }
  return true;
}

}  // namespace

PagedFileStorage::PagedFileStorage(uint32_t element_size, uint64_t key)
    : element_size_(element_size),
      view_length_(kFrameSize % element_size == 0 ? kFrameSize : kFrameSize + element_size - 1),
      lock_(std::make_unique<qe_platform::CriticalSection>(1024)),
      key_(key) {}

PagedFileStorage::PagedFileStorage(const PagedFileStorage& other)
    : element_size_(other.element_size_),
      view_length_(other.view_length_),
      lock_(std::make_unique<qe_platform::CriticalSection>(1024)),
      key_(other.key_) {
  CopyFrom(other);
}

PagedFileStorage& PagedFileStorage::operator=(const PagedFileStorage& other) {
  if (this != &other) {
    PagedFileStorage copy(other);
    Swap(copy);
  }  // the copy now holds this object's old file and disposes of it
  return *this;
}

PagedFileStorage::~PagedFileStorage() {
  if (fd_ >= 0) DisposeFile(true);
  ForgetClosedFile();
}

void PagedFileStorage::Swap(PagedFileStorage& other) noexcept {
  std::swap(element_size_, other.element_size_);
  std::swap(view_length_, other.view_length_);
  std::swap(lock_, other.lock_);
  std::swap(registrations_, other.registrations_);
  std::swap(current_registration_, other.current_registration_);
  std::swap(key_, other.key_);
  std::swap(signature_, other.signature_);
  std::swap(mode_, other.mode_);
  std::swap(fd_, other.fd_);
  std::swap(closed_fd_, other.closed_fd_);
  std::swap(folder_, other.folder_);
  std::swap(name_, other.name_);
  std::swap(extension_, other.extension_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(frame_count_, other.frame_count_);
  std::swap(frame_table_, other.frame_table_);
}

void PagedFileStorage::CopyFrom(const PagedFileStorage& other) {
  signature_ = other.signature_;
  mode_ = other.mode_;
  folder_ = other.folder_;
  const bool writable = other.Writable();
  if (!writable) {
    name_ = other.name_;
    extension_ = other.extension_;
  }
  // A writable copy always gets a name of its own when its file is created,
  // so that two objects never create or delete the same path.
  if (other.fd_ < 0) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    return;
  }
  if (writable) {
    const uint64_t bytes = other.size_ * element_size_;
    if (bytes != 0 || other.capacity_ != 0) {
      if (!Resize(std::max<uint64_t>(bytes, 1)) || !CopyFileBytes(other.fd_, fd_, bytes)) {
        if (fd_ >= 0) DisposeFile(true);
        Throw();
      }
    }
    size_ = other.size_;
    return;
  }
  // Read only: the same file through a descriptor of its own, never deleted
  // by the copy.
  fd_ = qe_platform::DuplicateFile(other.fd_);
  if (fd_ < 0) Throw();
  mode_ = FileStorageMode::kReadOnlyKeep;
  size_ = other.size_;
  capacity_ = other.capacity_;
  if (!Map()) {
    DisposeFile(false);
    throw 1;  // Map raised the flag
  }
}

bool PagedFileStorage::Writable() const {
  return mode_ == FileStorageMode::kReadWrite || mode_ == FileStorageMode::kReadWriteDeleteOnClose;
}

const wchar_t* PagedFileStorage::GetPathName() const { return folder_ ? folder_->c_str() : nullptr; }
const wchar_t* PagedFileStorage::GetFileName() const { return name_ ? name_->c_str() : nullptr; }
const wchar_t* PagedFileStorage::GetExtName() const { return extension_ ? extension_->c_str() : nullptr; }

std::wstring PagedFileStorage::GetFullPathName() const {
  if (!name_ && !extension_) return std::wstring();
  return JoinStoragePath(folder_ ? *folder_ : std::wstring(), name_ ? *name_ : std::wstring(),
                         extension_ ? *extension_ : std::wstring());
}

uint64_t PagedFileStorage::NextCapacity(uint64_t capacity) {
  if (capacity < kFrameSize) return kFrameSize;
  if (capacity < kLinearGrowthFrom) return capacity * 2;
  if (capacity < kLargeGrowthFrom) return capacity + kLinearStep;
  return capacity + kLargeStep;
}

// ---- binding to files ----------------------------------------------------

bool PagedFileStorage::SetPathName(const wchar_t* folder) {
  try {
    folder_ = std::wstring(folder);
    return true;
  } catch (...) {
    return Fail();
  }
}

bool PagedFileStorage::SetFileExtName(const wchar_t* name, const wchar_t* extension) {
  const std::wstring_view name_view = name ? std::wstring_view(name) : std::wstring_view();
  const std::wstring_view extension_view = extension ? std::wstring_view(extension) : std::wstring_view();
  // Names come from callers and from saved state: each must stay one file
  // name inside the folder.
  if (!IsFileNameComponent(name_view) || !IsFileNameComponent(extension_view)) return false;
  const std::wstring leaf = JoinStoragePath(std::wstring_view(), name_view, extension_view);
  if (leaf.empty() || !IsFileNameComponent(leaf)) return false;
  try {
    name_ = name ? std::optional<std::wstring>(name) : std::nullopt;
    extension_ = extension ? std::optional<std::wstring>(extension) : std::nullopt;
    return true;
  } catch (...) {
    return Fail();
  }
}

bool PagedFileStorage::CreateTemporaryPath() { return SetPathName(GetTemporaryPath()); }

bool PagedFileStorage::CreateTemporaryFileExtName() {
  if (!folder_ || folder_->empty()) return Fail();
  std::string path;
  const int fd = qe_platform::CreateUniqueFile(qe_platform::ToUtf8(*folder_), "~A4", ".tmp", path);
  if (fd < 0) return Fail();
  try {
    name_ = qe_platform::FromUtf8(path.substr(path.rfind('/') + 1));
    extension_.reset();
  } catch (...) {
    qe_platform::CloseFile(fd);
    qe_platform::DeleteFile(path);
    return Fail();
  }
  fd_ = fd;
  return true;
}

bool PagedFileStorage::CreateFile() {
  if (!folder_ || folder_->empty()) return Fail();
  if (mode_ == FileStorageMode::kReadWriteDeleteOnClose) {
    // A file without a name cannot be left behind by a killed process.
    if (name_ || extension_) qe_platform::DeleteFile(qe_platform::ToUtf8(GetFullPathName()));
    fd_ = qe_platform::CreateUnnamedFile(qe_platform::ToUtf8(*folder_));
    if (fd_ < 0) return Fail();
    return true;
  }
  if (!name_ && !extension_) {
    if (!CreateTemporaryFileExtName()) return false;
  } else {
    // An existing file of the same path is replaced: the name is removed and
    // created anew exclusively, so a planted link is never followed.
    const std::string path = qe_platform::ToUtf8(GetFullPathName());
    qe_platform::DeleteFile(path);
    fd_ = qe_platform::CreateNewFile(path);
    if (fd_ < 0) return Fail();
  }
  return true;
}

void PagedFileStorage::ForgetClosedFile() {
  qe_platform::CloseFile(closed_fd_);
  closed_fd_ = -1;
}

void PagedFileStorage::DisposeFile(bool delete_file) {
  UnMap();
  qe_platform::CloseFile(fd_);
  fd_ = -1;
  // A mode-2 file lost its name when it was created; a mode-4 file is never
  // the store's to delete.
  if (delete_file && mode_ != FileStorageMode::kReadWriteDeleteOnClose && mode_ != FileStorageMode::kReadOnlyKeep) {
    qe_platform::DeleteFile(qe_platform::ToUtf8(GetFullPathName()));
  }
}

bool PagedFileStorage::InitFile(FileStorageMode::Mode mode, const wchar_t* folder, const wchar_t* name,
                                const wchar_t* extension) {
  if (fd_ >= 0) DisposeFile(true);
  ForgetClosedFile();
  UnMap();
  mode_ = mode;
  size_ = 0;
  capacity_ = 0;
  if (folder != nullptr) {
    if (!SetPathName(folder)) return false;
  } else if (!folder_) {
    if (!CreateTemporaryPath()) return false;
  }
  if (name == nullptr && extension == nullptr) {
    if (mode != FileStorageMode::kReadWrite) return false;
    name_.reset();
    extension_.reset();
  } else if (!SetFileExtName(name, extension)) {
    return false;
  }
  if (mode < FileStorageMode::kReadWrite || mode > FileStorageMode::kReadOnlyKeep) return false;
  if (Writable()) return true;
  return OpenExisting();
}

bool PagedFileStorage::OpenExisting() {
  if (!folder_ || folder_->empty()) return false;
  const int fd = qe_platform::OpenFileForReading(qe_platform::ToUtf8(GetFullPathName()));
  if (fd < 0) return false;
  // Every refusal closes the file again at once: it belongs to someone else
  // and must not be deleted when this store goes away.
  auto refuse = [fd] {
    qe_platform::CloseFile(fd);
    return false;
  };
  const std::optional<uint64_t> file_size = qe_platform::FileSize(fd);
  if (!file_size) {
    RaiseFileStorageError();
    return refuse();
  }
  if (*file_size < kStorageTrailerSize) return refuse();
  unsigned char bytes[kStorageTrailerSize];
  if (qe_platform::ReadFileAt(fd, bytes, kStorageTrailerSize, *file_size - kStorageTrailerSize) !=
      static_cast<int64_t>(kStorageTrailerSize)) {
    return refuse();
  }
  const StorageFileTrailer trailer = DecodeStorageFileTrailer(bytes);
  if (CheckStorageFileTrailer(trailer, element_size_, key_, *file_size) != TrailerCheck::kAccepted) {
    return refuse();
  }
  fd_ = fd;
  size_ = trailer.used_count;
  capacity_ = trailer.data_length;
  if (!Map()) {  // Map raised the flag
    qe_platform::CloseFile(fd_);
    fd_ = -1;
    size_ = 0;
    capacity_ = 0;
    return false;
  }
  return true;
}

bool PagedFileStorage::Close() {
  if (fd_ < 0) return false;
  if (mode_ == FileStorageMode::kReadWrite) {
    UnMap();
    capacity_ = size_ * element_size_;
    StorageFileTrailer trailer = MakeStorageFileTrailer(element_size_, size_, key_);
    trailer.signature = signature_;
    unsigned char bytes[kStorageTrailerSize];
    EncodeStorageFileTrailer(trailer, bytes);
    if (qe_platform::WriteFileAt(fd_, bytes, kStorageTrailerSize, capacity_) !=
        static_cast<int64_t>(kStorageTrailerSize)) {
      return Fail();
    }
    if (!qe_platform::TruncateFile(fd_, capacity_ + kStorageTrailerSize) || !qe_platform::FlushFile(fd_)) {
      return Fail();
    }
  }
  size_ = 0;
  capacity_ = 0;
  UnMap();
  if (mode_ == FileStorageMode::kReadWrite) {
    ForgetClosedFile();
    closed_fd_ = fd_;
  } else {
    qe_platform::CloseFile(fd_);
  }
  fd_ = -1;
  return true;
}

void PagedFileStorage::Release() {
  if (fd_ < 0) return;
  UnMap();
  qe_platform::CloseFile(fd_);
  fd_ = -1;
}

void PagedFileStorage::Delete() {
  if (fd_ >= 0) DisposeFile(true);
}

void PagedFileStorage::DeleteInBackground() {
  if (fd_ < 0) return;
  if (!Writable()) {
    DisposeFile(true);
    return;
  }
  // The name goes first (a mode-2 file has none), so that nothing is left
  // on disk once the caller goes on.
  if (mode_ == FileStorageMode::kReadWrite) qe_platform::DeleteFile(qe_platform::ToUtf8(GetFullPathName()));
  std::vector<int32_t> registrations = TakeMappings();
  const int fd = fd_;
  fd_ = -1;
  ReleaseMappingsAndCloseLater(std::move(registrations), fd);
}

// ---- growth and mappings -------------------------------------------------

void PagedFileStorage::ResizeElements(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<uint64_t>::max() / element_size_) Throw();
  const uint64_t bytes = static_cast<uint64_t>(n) * element_size_;
  if (bytes > capacity_ && !Resize(bytes)) throw 1;  // Resize raised the flag
  size_ = static_cast<uint64_t>(n);
}

bool PagedFileStorage::Resize(uint64_t bytes) {
  // Only a writable store grows; a store that was released keeps a capacity
  // but has no file to grow.
  if (!Writable()) return Fail();
  if (fd_ < 0) {
    if (capacity_ != 0) return Fail();
    if (!CreateFile()) return false;
  }
  uint64_t capacity = capacity_;
  while (capacity < bytes) capacity = NextCapacity(capacity);
  // The blocks are allocated now, so that a full disk is this error and not a
  // fault on a later store through the mapping.
  if (!qe_platform::ReserveFileSpace(fd_, capacity)) return Fail();
  const uint64_t previous = capacity_;
  capacity_ = capacity;
  if (!Map()) {
    capacity_ = previous;  // the earlier mapping is still current
    return false;
  }
  return true;
}

bool PagedFileStorage::Map() {
  if (capacity_ == 0) return true;
  std::lock_guard<qe_platform::CriticalSection> guard(*lock_);
  const uint64_t frames = (capacity_ + kFrameSize - 1) >> kFrameShift;
  if (frames > std::numeric_limits<uint32_t>::max()) return Fail();
  uintptr_t* table = nullptr;
  const int32_t registration = Registry().RegisterMapping(static_cast<uint32_t>(frames), &table);
  if (registration < 0) return Fail();
  try {
    registrations_.push_back(registration);
  } catch (...) {
    Registry().UnregisterMapping(registration);
    return Fail();
  }
  current_registration_ = registration;
  frame_count_ = static_cast<uint32_t>(frames);
  frame_table_ = table;
  return true;
}

void PagedFileStorage::UnMap() {
  for (int32_t registration : TakeMappings()) Registry().UnregisterMapping(registration);
}

std::vector<int32_t> PagedFileStorage::TakeMappings() {
  std::vector<int32_t> registrations;
  registrations.swap(registrations_);
  current_registration_ = -1;
  frame_count_ = 0;
  frame_table_ = nullptr;
  return registrations;
}

bool PagedFileStorage::MapFrame(uint32_t frame) const {
  uintptr_t* entry = frame_table_ + frame;
  // Another thread may have mapped the frame while this one waited.
  if ((qe_ns::LoadFrameEntry(entry) & qe_ns::kFrameAddressMask) != 0) return true;
  const uint64_t offset = uint64_t{frame} << kFrameShift;
  const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(view_length_, capacity_ - offset));
  void* view = qe_platform::MapFileView(fd_, offset, length, Writable());
  if (view == nullptr) return Fail();
  const uintptr_t address = reinterpret_cast<uintptr_t>(view);
  if ((address & qe_ns::kFrameLockMask) != 0) {
    qe_platform::UnmapFileView(view, length);
    return Fail();
  }
  // The frame is queued before its address is published: until then no other
  // thread can reach the view, so a failure here can unmap it safely.
  if (!Registry().AddMappedFrame(current_registration_, entry, length)) {
    qe_platform::UnmapFileView(view, length);
    return false;  // the registry raised the flag
  }
  std::atomic_ref<uintptr_t>(*entry).fetch_or(address, std::memory_order_acq_rel);
  return true;
}

uintptr_t* PagedFileStorage::QueryFrame(uint32_t frame) const {
  if (frame >= frame_count_ || frame_table_ == nullptr) {
    RaiseFileStorageError();
    return nullptr;
  }
  uintptr_t* entry = frame_table_ + frame;
  const qe_ns::FrameEntry value = qe_ns::TryLockFrameEntry(entry);
  if (value == 0) {  // the frame carries the most locks it can
    RaiseFileStorageError();
    return nullptr;
  }
  if ((value & qe_ns::kFrameAddressMask) == 0) {
    bool mapped;
    {
      std::lock_guard<qe_platform::CriticalSection> guard(*lock_);
      mapped = MapFrame(frame);
    }
    if (!mapped) {
      qe_ns::UnlockFrameEntry(entry);  // the lock is not handed out
      RaiseFileStorageError();
      return nullptr;
    }
  }
  return entry;
}

uintptr_t* PagedFileStorage::AcquireFrame(uint64_t byte) const {
  const uint64_t frame = byte >> kFrameShift;
  uintptr_t* entry = frame < frame_count_ ? QueryFrame(static_cast<uint32_t>(frame)) : nullptr;
  if (entry == nullptr) Throw();
  return entry;
}

void PagedFileStorage::ReleaseFrameLock(LockToken token) {
  qe_ns::UnlockFrameEntry(reinterpret_cast<uintptr_t*>(token));
}

unsigned char* PagedFileStorage::FrameAddress(const uintptr_t* entry) {
  return reinterpret_cast<unsigned char*>(qe_ns::LoadFrameEntry(entry) & qe_ns::kFrameAddressMask);
}

template class AbstractStorage<int32_t, int64_t>;
template class AbstractStorage<float, int64_t>;
template class AbstractStorage<bool, int64_t>;
template class FileStorage2<int32_t, int64_t, 1>;
template class FileStorage2<float, int64_t, 1>;
template class FileStorage2<bool, int64_t, 1>;

}  // namespace share_ns
