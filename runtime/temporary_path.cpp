// The temporary folder, resolved once per process.
#include <cwchar>
#include <string>
#include <utility>

#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/private_folder.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/lazy_static_guard.h"

namespace {

constexpr size_t kPathBufferSize = 776;

struct TemporaryPathBuffer {
  wchar_t text[kPathBufferSize];
};

// The folder to use for one candidate, if it is usable and fits the buffer.
// A candidate that does not fit is skipped rather than cut, since a cut path
// names another folder; so is one whose name does not survive the
// conversion to wide text. The accepted folder stays open: the library's
// files in it are reached through its descriptor, not through the path.
bool TryCandidate(const std::string& candidate, TemporaryPathBuffer& out) {
  if (candidate.empty()) return false;
  auto folder = qe_platform::OpenPrivateFolder(candidate);
  if (!folder) return false;
  const std::wstring wide = qe_platform::FromUtf8(folder->path());
  if (wide.size() >= kPathBufferSize || qe_platform::ToUtf8(wide) != folder->path()) return false;
  std::wmemcpy(out.text, wide.c_str(), wide.size() + 1);
  qe_platform::UseAsTemporaryFolder(std::move(*folder));
  return true;
}

TemporaryPathBuffer ComputeTemporaryPath() {
  TemporaryPathBuffer buffer{};
  auto env = [](const char* name) { return qe_platform::GetEnvironmentVariable(name).value_or(""); };
  std::wstring app_data;
  VondOSDir::GetAppDataLocalDir(app_data, L"Plenvik", true);
  const std::string candidates[] = {
      env("QE_TMP"),
      qe_platform::ToUtf8(app_data),
      qe_platform::ToUtf8(VondOSDir::GetTempPathW()),
      env("TEMP"),
      env("TMP"),
  };
  for (const std::string& candidate : candidates) {
    if (TryCandidate(candidate, buffer)) return buffer;
  }
  buffer.text[0] = L'\0';
  return buffer;
}

qe_ns::LazyStaticGuard<TemporaryPathBuffer> g_temporary_path;

}  // namespace

const wchar_t* GetTemporaryPath() { return g_temporary_path.Get(ComputeTemporaryPath).text; }
