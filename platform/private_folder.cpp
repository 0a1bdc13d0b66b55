/*
 * Chooses a folder for the process's temporary files and routes file access through its
 * descriptor. OpenPrivateFolder opens or creates the candidate and checks the opened folder, not
 * its path; if group or others may write there, it uses a sub-folder of this user instead.
 * UseAsTemporaryFolder installs the first folder it is given for the life of the process. From
 * then on LocateFile and LocateFolder translate matching paths to that descriptor and a relative
 * name, while other paths come back unchanged with AT_FDCWD.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/leftover_files.h"
#include "platform/system_info.h"

namespace qe_platform {
namespace {

// The process's temporary folder with its path cut of trailing slashes, the
// form LocateFile compares with. Set once, never freed: files may be reached
// through it until the process ends.
struct TemporaryFolder {
  PrivateFolder folder;
  std::string trimmed_path;
};
std::atomic<TemporaryFolder*> g_temporary_folder{nullptr};

std::string_view TrimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// O_PATH needs no read permission on the folder, as the path checks it
// replaces needed none; the *at calls and fstat accept such a descriptor.
int OpenFolder(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An existing entry counts as success, so two processes may create the folder at once; callers
// must open and check what is there.
bool MakeFolder(int parent, const char* name) {
  return ::mkdirat(parent, name, 0700) == 0 || errno == EEXIST;
}

// "/tmp/" and "a" give "/tmp/a"; the root keeps its single slash, so "/" gives "/a".
std::string Join(std::string folder, const std::string& name) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + name;
}

std::optional<PrivateFolder> Accepted(std::string path, int fd) { return PrivateFolder(std::move(path), fd); }

std::optional<PrivateFolder> Refused(int fd) {
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

std::optional<PrivateFolder> OpenPrivateFolder(const std::string& candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string::npos) return std::nullopt;
  int fd = OpenFolder(AT_FDCWD, candidate.c_str());
  // Only a missing folder is created, and only its last component: mkdirat fails when the parent
  // is missing too.
  if (fd < 0 && errno == ENOENT) {
    if (!MakeFolder(AT_FDCWD, candidate.c_str())) return std::nullopt;
    fd = OpenFolder(AT_FDCWD, candidate.c_str());
  }
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return Refused(fd);
  // Mode 0755 is used directly if this user owns the folder; 0775 or 1777 leads to the sub-folder
  // below, whoever owns it.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    if (info.st_uid != UserId()) return Refused(fd);
    return Accepted(candidate, fd);
  }

  // A shared folder: everything from here on is relative to the descriptor
  // of the candidate, so the sub-folder checked is the one created in it.
  const std::string own = "qeengine-" + std::to_string(UserId());
  const bool made = MakeFolder(fd, own.c_str());
  const int own_fd = made ? OpenFolder(fd, own.c_str()) : -1;
  ::close(fd);
  if (own_fd < 0) return std::nullopt;
  // MakeFolder also accepts a folder that was already there, so owner and mode are checked here.
  // The mode must be exactly 0700: 0750 is refused, not corrected.
  if (::fstat(own_fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != UserId() ||
      (info.st_mode & 0777) != 0700) {
    return Refused(own_fd);
  }
  return Accepted(Join(candidate, own), own_fd);
}

void UseAsTemporaryFolder(PrivateFolder folder) {
  auto* entry = new TemporaryFolder{std::move(folder), std::string()};
  entry->trimmed_path = std::string(TrimTrailingSlashes(entry->folder.path()));
  TemporaryFolder* expected = nullptr;
  // Only the first caller wins. A later folder is deleted, which closes its descriptor, and the
  // installed one stays. The release half of the ordering pairs with the acquire loads in the
  // Locate functions, so they see a fully built entry.
  if (!g_temporary_folder.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
    delete entry;
    return;
  }
  // Runs once per process, after the folder is installed.
  RemoveLeftoverTemporaryFiles(entry->folder.descriptor());
}

FileLocation LocateFile(const std::string& path) {
  const TemporaryFolder* temporary = g_temporary_folder.load(std::memory_order_acquire);
  const size_t slash = path.rfind('/');
  if (temporary != nullptr && slash != std::string::npos) {
    const std::string_view name = std::string_view(path).substr(slash + 1);
    const std::string_view folder = TrimTrailingSlashes(std::string_view(path).substr(0, slash));
    // The comparison is textual and covers direct entries only. With "/tmp/q" installed,
    // "/tmp/q//a" gives the descriptor and "a", while "/tmp/q/sub/a" or a relative spelling keeps
    // its full path.
    if (!name.empty() && name != "." && name != ".." && folder == temporary->trimmed_path) {
      return {temporary->folder.descriptor(), std::string(name)};
    }
  }
  return {AT_FDCWD, path};
}

FileLocation LocateFolder(const std::string& folder) {
  const TemporaryFolder* temporary = g_temporary_folder.load(std::memory_order_acquire);
  if (temporary != nullptr && !folder.empty() && TrimTrailingSlashes(folder) == temporary->trimmed_path) {
    // "." opened relative to the descriptor is the folder itself.
    return {temporary->folder.descriptor(), "."};
  }
  return {AT_FDCWD, folder};
}

}  // namespace qe_platform
