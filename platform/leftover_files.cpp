#include "platform/leftover_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace qe_platform {
namespace {

constexpr size_t kUniqueLetters = 6;

bool IsLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A whole-file lock on the open file description, without waiting.
bool LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however the file grows
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

std::vector<std::string> TemporaryFileNames(int folder) {
  std::vector<std::string> names;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (IsTemporaryFileName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes one leftover; false when it is held or not a file of this user.
bool RemoveIfLeftOver(int folder, const std::string& name) {
  // Opened for writing because a write lock needs it; O_NONBLOCK keeps a FIFO
  // planted under the name from blocking the open.
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat open_file;
  struct stat named;
  if (::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) && open_file.st_uid == UserId() &&
      LockWholeFile(fd, F_WRLCK) &&
      // The name must still be the file locked: once locked, no owner can
      // appear, and the name is removed while the lock is held.
      ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open_file.st_dev &&
      named.st_ino == open_file.st_ino) {
    removed = ::unlinkat(folder, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

bool IsTemporaryFileName(std::string_view name) {
  const size_t length = kTemporaryFilePrefix.size() + kUniqueLetters + kTemporaryFileSuffix.size();
  if (name.size() != length || !name.starts_with(kTemporaryFilePrefix) || !name.ends_with(kTemporaryFileSuffix)) {
    return false;
  }
  for (char c : name.substr(kTemporaryFilePrefix.size(), kUniqueLetters)) {
    if (!IsLetterOrDigit(c)) return false;
  }
  return true;
}

bool TakeOwnerLock(int fd) { return fd >= 0 && LockWholeFile(fd, F_RDLCK); }

size_t RemoveLeftoverTemporaryFiles(int folder) {
  size_t removed = 0;
  for (const std::string& name : TemporaryFileNames(folder)) removed += RemoveIfLeftOver(folder, name) ? 1 : 0;
  return removed;
}

}  // namespace qe_platform
