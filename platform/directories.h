// The stand-ins of the core library's system-folder queries, which name the
// candidates of the temporary folder. Which candidate is used, and how, is
// decided by OpenPrivateFolder (platform/private_folder.h).
#pragma once

#include <string>

namespace qe_platform {

bool IsDirectory(const std::string& path);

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
