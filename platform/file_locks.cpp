/*
 * Lock conflicts are left to flock, and identity is decided by comparing device and inode numbers,
 * so two spellings of a path still match. Paths go through LocateFile, which lets entries of the
 * temporary folder be looked up from its descriptor.
 */
#include "platform/file_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/private_folder.h"

namespace qe_platform {
namespace {

bool StatEntry(const std::string& path, struct stat& info) {
  const FileLocation at = LocateFile(path);
  return ::fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool TryLockFile(int fd, FileLockKind kind) {
  if (fd < 0) return false;
  // LOCK_NB makes a conflict fail at once with EWOULDBLOCK, which ends the loop below; only an
  // interrupted call is repeated.
  const int operation = (kind == FileLockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool IsFileAtPath(int fd, const std::string& path) {
  struct stat open_file;
  struct stat named;
  if (fd < 0 || ::fstat(fd, &open_file) != 0 || !StatEntry(path, named)) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  if (!StatEntry(a, first) || !StatEntry(b, second)) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace qe_platform
