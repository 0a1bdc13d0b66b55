// The temporary folder, resolved once per process.
#include <cwchar>
#include <string>

#include "platform/directories.h"
#include "platform/environment.h"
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
// names another folder.
bool TryCandidate(const std::string& candidate, TemporaryPathBuffer& out) {
  if (candidate.empty()) return false;
  auto folder = qe_platform::AcceptPrivateFolder(candidate);
  if (!folder) return false;
  const std::wstring wide = qe_platform::FromUtf8(*folder);
  if (wide.size() >= kPathBufferSize) return false;
  std::wmemcpy(out.text, wide.c_str(), wide.size() + 1);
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
