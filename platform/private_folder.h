// The library's private temporary folder, checked once and then reached only
// through an open descriptor.
//
// The folder may sit inside a folder that other users can write (a shared
// /tmp, or a folder another user owns). Such a user can exchange the
// library's folder for a symbolic link at any moment, so a check by path
// proves nothing about the next use of that path. The folder is therefore
// opened once (O_DIRECTORY|O_NOFOLLOW) and checked on the open descriptor
// (fstat), and once it is the process's temporary folder, every create,
// open, rename, unlink and status query of a file directly inside it is made
// relative to that descriptor: LocateFile turns the paths the library builds
// from the folder's name back into (descriptor, file name) pairs, and the
// file functions of platform/ call the *at system calls with them.
//
// The process's folder is set once and never closed; LocateFile is safe from
// any thread.
#pragma once

#include <optional>
#include <string>

namespace qe_platform {

// An open folder and the path it was reached by. Owns the descriptor.
class PrivateFolder {
 public:
  PrivateFolder(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return descriptor_; }

 private:
  std::string path_;
  int descriptor_;
};

// The folder to use for a candidate path, opened:
// - the candidate itself when it is a real directory (not a symbolic link)
//   owned by this user and writable by nobody else; a missing candidate
//   whose parent exists is created with mode 0700 first;
// - when the candidate is writable by others, its sub-folder
//   "qeengine-<uid>", created with mode 0700 when missing, and accepted only
//   as a real directory of this user with mode 0700;
// - nothing when the candidate is unusable (also a candidate that is empty or
//   holds a NUL).
std::optional<PrivateFolder> OpenPrivateFolder(const std::string& candidate);

// Makes folder the process's temporary folder, and removes the temporary
// files that dead processes left in it (RemoveLeftoverTemporaryFiles). The
// first call wins; a later call closes its folder and changes nothing.
void UseAsTemporaryFolder(PrivateFolder folder);

// Where the system calls should look for a file: the temporary folder's
// descriptor and the file's name when path names an entry directly inside
// the temporary folder (the folder's path as given, trailing slashes
// ignored, then '/' and one name other than "." and ".."); AT_FDCWD and the
// whole path otherwise, and before any temporary folder is set.
struct FileLocation {
  int folder;
  std::string name;
};
FileLocation LocateFile(const std::string& path);

// The same for a folder: the temporary folder's descriptor and "." when
// folder is the temporary folder's path (trailing slashes ignored); AT_FDCWD
// and folder otherwise.
FileLocation LocateFolder(const std::string& folder);

}  // namespace qe_platform
