/*
 * Builds candidate folder paths from environment variables, treating an empty variable like an
 * unset one.
 */
#include "platform/directories.h"

#include <sys/stat.h>

#include "platform/environment.h"
#include "platform/wide_text.h"

namespace qe_platform {

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace qe_platform

namespace VondOSDir {

void GetAppDataLocalDir(std::wstring& out, const wchar_t* sub_folder, bool create) {
  (void)create;
  out.clear();
  std::string base;
  if (auto cache = qe_platform::GetEnvironmentVariable("XDG_CACHE_HOME"); cache && !cache->empty()) {
    base = *cache;
  } else if (auto home = qe_platform::GetEnvironmentVariable("HOME"); home && !home->empty()) {
    base = *home + "/.cache";
  } else {
    return;
  }
  // Only the base must exist; the sub-folder is not checked. An XDG_CACHE_HOME that is no
  // directory leaves out empty, without falling back to HOME.
  if (!qe_platform::IsDirectory(base)) return;
  std::wstring folder = qe_platform::FromUtf8(base);
  // Avoids a doubled separator: base "/c" and base "/c/" both give "/c/x" for sub-folder "x".
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  out = folder + (sub_folder ? sub_folder : L"");
}

std::wstring GetTempPathW() {
  auto tmp = qe_platform::GetEnvironmentVariable("TMPDIR");
  return qe_platform::FromUtf8(tmp && !tmp->empty() ? *tmp : std::string("/tmp"));
}

}  // namespace VondOSDir
