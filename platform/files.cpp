/*
 * Wraps the POSIX file calls behind paths and plain descriptors. Functions that take a path first
 * turn it into a folder descriptor and a name with LocateFile or LocateFolder; the others work on
 * the descriptor alone and use explicit offsets, so no file position is shared between threads.
 * Unique files are made in a loop of random name, exclusive creation, owner lock and a check that
 * the name still leads to the file. Unnamed files fall back on that loop and then delete the name.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/leftover_files.h"
#include "platform/private_folder.h"

namespace qe_platform {
namespace {

// Names taken by other files are skipped; this many in a row means the
// folder is not usable.
constexpr int kUniqueAttempts = 1000;
constexpr char kUniqueAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The array ends in a NUL that must not be drawn, so this is 62 and not 63.
constexpr uint64_t kAlphabetSize = sizeof(kUniqueAlphabet) - 1;

int OpenAt(const FileLocation& at, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(at.folder, at.name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Spreads each input bit over the whole word. Without it, successive counter values in
// UniqueLetters would give names that differ little when the clock is the source.
uint64_t MixBits(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Six letters or digits. Uniqueness is decided by the exclusive creation;
// the letters only make a taken name unlikely.
std::string UniqueLetters() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail rather than wait for the entropy pool early in the system's
  // start; time and process id then take its place.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
           (static_cast<uint64_t>(::getpid()) << 40);
  }
  // The counter separates two threads that read the same clock value in the fallback.
  bits = MixBits(bits ^ counter.fetch_add(1, std::memory_order_relaxed));
  std::string letters(6, '\0');
  for (char& c : letters) {
    // Base-62 digits, lowest first: bits of 63 gives index 1, then 63 / 62 = 1 gives index 1
    // again, then zeros, so the letters are "BBAAAA".
    c = kUniqueAlphabet[bits % kAlphabetSize];
    bits /= kAlphabetSize;
  }
  return letters;
}

bool IsEntryOf(int fd, const FileLocation& at) {
  struct stat open_file;
  struct stat named;
  return ::fstat(fd, &open_file) == 0 && ::fstatat(at.folder, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

int CreateNewFile(const std::string& path) {
  const int fd = OpenAt(LocateFile(path), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd < 0 ? kInvalidFile : fd;
}

int CreateUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix,
                     std::string& path) {
  std::string stem = folder;
  // An empty folder stays empty, which makes the name relative to the current directory.
  if (!stem.empty() && stem.back() != '/') stem += '/';
  stem += prefix;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    std::string candidate = stem + UniqueLetters() + suffix;
    const FileLocation at = LocateFile(candidate);
    const int fd = OpenAt(at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another try; an error such as a missing folder would return for
      // every name.
      if (errno == EEXIST) continue;
      return kInvalidFile;
    }
    // Between the creation and the lock, another process's removal of
    // leftovers may have taken the new file (it then holds a write lock, or
    // has removed the name): the file is given up and a new name tried. A
    // system without these locks has no removal of leftovers either.
    if (!TakeOwnerLock(fd) && (errno == EAGAIN || errno == EACCES)) {
      ::close(fd);
      continue;
    }
    // The lock alone is not enough: the name may have been removed before the lock was taken,
    // which would leave a file that its path no longer reaches.
    if (!IsEntryOf(fd, at)) {
      ::close(fd);
      continue;
    }
    // The caller's path changes only on success.
    path = std::move(candidate);
    return fd;
  }
  return kInvalidFile;
}

int CreateUnnamedFile(const std::string& folder) {
  // O_TMPFILE takes the folder, not a file name, as its path, hence LocateFolder and "." for the
  // current directory.
  const int fd = OpenAt(LocateFolder(folder.empty() ? std::string(".") : folder), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors can mean that the file system or kernel lacks O_TMPFILE. Others, such as a full
  // disk or a denied permission, are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return kInvalidFile;
  std::string path;
  // The standard prefix and suffix matter here: if the process dies before the name is deleted,
  // RemoveLeftoverTemporaryFiles recognises the file.
  const int named = CreateUniqueFile(folder, std::string(kTemporaryFilePrefix), std::string(kTemporaryFileSuffix), path);
  if (named < 0) return kInvalidFile;
  if (!DeleteFile(path)) {
    ::close(named);
    return kInvalidFile;
  }
  return named;
}

int OpenFileForReading(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open; the
  // file type is checked before anything else is done with it.
  const int fd = OpenAt(LocateFile(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kInvalidFile;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kInvalidFile;
  }
  // O_NONBLOCK was needed only for the open; it is cleared while the other status flags stay as
  // they are.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return kInvalidFile;
  }
  return fd;
}

int DuplicateFile(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? kInvalidFile : copy;
}

// A close that reports EINTR is not repeated: Linux has already freed the number, and another
// thread may have received it since.
bool CloseFile(int fd) { return fd >= 0 && ::close(fd) == 0; }

std::optional<uint64_t> FileSize(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

bool IsUnlinkedFile(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

int64_t ReadFileAt(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    // Each pass asks for the rest: after 300 of 1000 bytes, it requests 700 at offset + 300.
    const ssize_t n = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error discards the count of earlier passes, unlike in WriteFileAt, so a short result
      // here means the end of the file.
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t WriteFileAt(int fd, const void* buffer, size_t length, uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written are reported instead of the error; -1 means that nothing was
      // written.
      return done == 0 ? -1 : static_cast<int64_t>(done);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool TruncateFile(int fd, uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FlushFile(int fd) { return ::fsync(fd) == 0; }

bool DeleteFile(const std::string& path) {
  const FileLocation at = LocateFile(path);
  return ::unlinkat(at.folder, at.name.c_str(), 0) == 0;
}

// Each path is located separately, so a file can move between the temporary folder and another
// one. Both must be on one file system, or renameat fails with EXDEV.
bool RenameFile(const std::string& from, const std::string& to) {
  const FileLocation source = LocateFile(from);
  const FileLocation target = LocateFile(to);
  return ::renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) == 0;
}

bool FileExists(const std::string& path) {
  const FileLocation at = LocateFile(path);
  struct stat info;
  return ::fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace qe_platform
