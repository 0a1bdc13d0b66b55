#include "qeengine/status_saver.h"

#include <string>

#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/sync.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "qeengine/state_digest.h"
#include "runtime/md5.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"
#include "storage/storage_path.h"

namespace StatusSaver {
namespace {

using share_ns::FileStorageMode::kReadOnlyKeep;
using share_ns::FileStorageMode::kReadWrite;

// Attempts at locking the file a save is about to replace, when it is
// replaced between opening and locking it.
constexpr int kReplaceAttempts = 3;

bool IsSaveName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0' || !share_ns::IsFileNameComponent(name)) return false;
  return share_ns::IsFileNameComponent(share_ns::JoinStoragePath(L"", name, PartNames::kWholeState));
}

// Saves under one name are serialised between threads and processes by a
// lock named after the digest of the name (lock names are restricted to a
// safe alphabet).
std::string SaveLockName(const wchar_t* name) {
  const std::string utf8 = qe_platform::ToUtf8(name);
  uint8_t digest[16];
  qe_ns::Md5(utf8.data(), utf8.size(), digest);
  return "qe-saveset-" + qe_platform::ToUtf8(qe_ns::DigestToHexString(digest));
}

// Opens the file at path and takes a shared lock on it, making sure the
// locked file is still the one the path names. -1 on any failure.
int OpenLockedForReading(const std::string& path) {
  const int fd = qe_platform::OpenFileForReading(path);
  if (fd < 0) return -1;
  if (!qe_platform::TryLockFile(fd, qe_platform::FileLockKind::kShared) || !qe_platform::IsFileAtPath(fd, path)) {
    qe_platform::CloseFile(fd);
    return -1;
  }
  return fd;
}

// Takes the whole-state file at path away from future loaders: locks it
// exclusively (refused while any object holds it) and removes its name. The
// returned descriptor keeps the lock until the save is done; -1 when there is
// nothing to replace; false when the file is held or cannot be removed.
bool RemoveOldStateFile(const std::string& path, int& locked) {
  locked = -1;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (!qe_platform::FileExists(path)) return true;
    const int fd = qe_platform::OpenFileForReading(path);
    if (fd < 0) {
      // Not a regular file (a planted link, say): its name is removed, the
      // object behind it is never touched.
      if (!qe_platform::DeleteFile(path) && qe_platform::FileExists(path)) return false;
      continue;
    }
    if (!qe_platform::TryLockFile(fd, qe_platform::FileLockKind::kExclusive)) {
      qe_platform::CloseFile(fd);
      return false;
    }
    if (!qe_platform::IsFileAtPath(fd, path)) {
      qe_platform::CloseFile(fd);
      continue;
    }
    if (!qe_platform::DeleteFile(path)) {
      qe_platform::CloseFile(fd);
      return false;
    }
    locked = fd;
    return true;
  }
  return false;
}

}  // namespace

StatusSaverFunctionality::~StatusSaverFunctionality() { ReleaseStateFile(); }

void StatusSaverFunctionality::ReleaseStateFile() {
  if (stateFileLock >= 0) qe_platform::CloseFile(stateFileLock);
  stateFileLock = -1;
}

bool StatusSaverFunctionality::SaveLoadFile(const wchar_t* name, Operation op) {
  ReleaseStateFile();
  if ((op != kSave && op != kLoad) || !IsSaveName(name)) return false;
  const wchar_t* folder = GetTemporaryPath();
  if (folder == nullptr || *folder == L'\0') return false;
  try {
    const std::string path = qe_platform::ToUtf8(share_ns::JoinStoragePath(folder, name, PartNames::kWholeState));
    share_ns::FileStorage2<char, int64_t, 1> state;
    int32_t version = kSaveSetVersion;
    int64_t offset = 0;

    if (op == kLoad) {
      // The shared lock is taken before anything is read, so that no save can
      // replace the set while it is being loaded.
      const int locked = OpenLockedForReading(path);
      if (locked < 0) return false;
      const bool loaded = state.InitFile(kReadOnlyKeep, folder, name, PartNames::kWholeState) &&
                          RegisterInt32Checked(state, offset, version, op) &&
                          Register(name, state, offset, op) && offset == state.size() && state.Close();
      if (!loaded) {
        qe_platform::CloseFile(locked);
        return false;
      }
      stateFileLock = locked;
      return true;
    }

    qe_platform::NamedLock save_lock;
    const std::string folder_utf8 = qe_platform::ToUtf8(folder);
    if (!save_lock.Acquire(folder_utf8, SaveLockName(name), qe_platform::kInfinite)) return false;
    int old_state = -1;
    if (!RemoveOldStateFile(path, old_state)) return false;
    struct CloseOnExit {
      int fd;
      ~CloseOnExit() {
        if (fd >= 0) qe_platform::CloseFile(fd);
      }
    } old_state_guard{old_state};

    // The new whole-state file is written under a unique temporary name in
    // the same folder and renamed into place once it and every part are
    // complete; a failure before its Close deletes it with the local store.
    if (!state.InitFile(kReadWrite, folder, nullptr, nullptr)) return false;
    if (!RegisterInt32Checked(state, offset, version, op) || !Register(name, state, offset, op)) return false;
    const std::string written = qe_platform::ToUtf8(state.GetFullPathName());
    if (!state.Close()) return false;
    const int locked = OpenLockedForReading(written);
    if (locked < 0 || !qe_platform::RenameFile(written, path)) {
      if (locked >= 0) qe_platform::CloseFile(locked);
      qe_platform::DeleteFile(written);
      return false;
    }
    stateFileLock = locked;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace StatusSaver
