// Folder checks for the temporary folder and the stand-ins of the core
// library's system-folder queries.
//
// The temporary folder holds state files, caches and lock files that other
// processes read back, so a folder is used only when nobody else can plant
// files in it: a real directory (not a symbolic link), owned by this user and
// not writable by others. A shared folder such as /tmp is used through a
// private sub-folder "qeengine-<uid>" created with mode 0700.
#pragma once

#include <optional>
#include <string>

namespace qe_platform {

bool IsDirectory(const std::string& path);

// The folder to use for the candidate path: the candidate itself, created
// with mode 0700 when it is missing and its parent exists; its private
// sub-folder when it is shared; nothing when it is unusable.
std::optional<std::string> AcceptPrivateFolder(const std::string& candidate);

}  // namespace qe_platform

// Stand-ins for the core library's system-folder queries.
namespace VondOSDir {

// The local application-data folder for a sub-folder:
// ${XDG_CACHE_HOME:-$HOME/.cache}/<sub_folder>; empty when neither variable
// gives a folder. The folder itself is not created here.
void GetAppDataLocalDir(std::wstring& out, const wchar_t* sub_folder, bool create);

// The system's temporary folder: $TMPDIR, else /tmp.
std::wstring GetTempPathW();

}  // namespace VondOSDir
