/*
 * Reads the modification time of the entry itself, so a link yields its own, and drops the
 * nanoseconds: 12.9 s becomes 12.
 */
#include "platform/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/private_folder.h"

namespace qe_platform {

std::optional<int64_t> FileModificationTime(const std::string& path) {
  const FileLocation at = LocateFile(path);
  struct stat info;
  if (::fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_mtim.tv_sec);
}

}  // namespace qe_platform
