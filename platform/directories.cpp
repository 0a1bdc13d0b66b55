#include "platform/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/environment.h"
#include "platform/system_info.h"
#include "platform/wide_text.h"

namespace qe_platform {
namespace {

enum class FolderState { kMissing, kPrivate, kShared, kUnusable };

FolderState Inspect(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? FolderState::kMissing : FolderState::kUnusable;
  }
  if (!S_ISDIR(info.st_mode)) return FolderState::kUnusable;  // also rejects symbolic links
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderState::kShared;
  if (info.st_uid != UserId()) return FolderState::kUnusable;
  return FolderState::kPrivate;
}

// Creates the folder when it is missing; afterwards inspects what is there
// (another process may have created it first).
FolderState CreateIfMissing(const std::string& path) {
  FolderState state = Inspect(path);
  if (state == FolderState::kMissing) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return FolderState::kUnusable;
    state = Inspect(path);
  }
  return state;
}

std::string Join(std::string folder, const std::string& name) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + name;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> AcceptPrivateFolder(const std::string& candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string::npos) return std::nullopt;
  switch (CreateIfMissing(candidate)) {
    case FolderState::kPrivate:
      return candidate;
    case FolderState::kShared: {
      const std::string own = Join(candidate, "qeengine-" + std::to_string(UserId()));
      if (CreateIfMissing(own) == FolderState::kPrivate) return own;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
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
  if (!qe_platform::IsDirectory(base)) return;
  std::wstring folder = qe_platform::FromUtf8(base);
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  out = folder + (sub_folder ? sub_folder : L"");
}

std::wstring GetTempPathW() {
  auto tmp = qe_platform::GetEnvironmentVariable("TMPDIR");
  return qe_platform::FromUtf8(tmp && !tmp->empty() ? *tmp : std::string("/tmp"));
}

}  // namespace VondOSDir
