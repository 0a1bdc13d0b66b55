#include "platform/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace qe_platform {

bool TryLockFile(int fd, FileLockKind kind) {
  if (fd < 0) return false;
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
  if (fd < 0 || ::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace qe_platform
