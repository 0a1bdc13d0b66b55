/*
 * Names, finds and deletes the files of a save set, and converts between raw element data and
 * storage files with a trailer. An empty folder argument resolves to the library's temporary
 * folder in both SaveSetFile and RemoveSaveSet, so a test must pass the same folder to each.
 */
#include "support/save_set_files.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>

#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "qeengine/state_digest.h"
#include "runtime/md5.h"
#include "storage/storage_file_trailer.h"
#include "support/scratch_folder.h"

namespace qe_test {
namespace {

std::atomic<int> g_names{0};

std::string FolderOrTemporary(const std::string& folder) {
  return folder.empty() ? LibraryTemporaryFolder() : folder;
}

}  // namespace

std::string LibraryTemporaryFolder() { return qe_platform::ToUtf8(GetTemporaryPath()); }

std::wstring UniqueSaveName(const std::string& tag) {
  // For tag "a" in process 120 the first name is "test-a-120-0". The atomic counter keeps names
  // distinct between threads too.
  return qe_platform::FromUtf8("test-" + tag + "-" + std::to_string(::getpid()) + "-" +
                               std::to_string(g_names.fetch_add(1)));
}

std::string SaveSetFile(const std::wstring& name, const std::string& extension, const std::string& folder) {
  return FolderOrTemporary(folder) + "/" + qe_platform::ToUtf8(name) + "." + extension;
}

void RemoveSaveSet(const std::wstring& name, const std::string& folder) {
  const std::string where = FolderOrTemporary(folder);
  // The dot belongs to the prefix: without it, removing "test-a-120-1" would also remove the files
  // of "test-a-120-10".
  const std::string prefix = qe_platform::ToUtf8(name) + ".";
  if (DIR* dir = ::opendir(where.c_str())) {
    // Paths are collected first and unlinked after closedir, because deleting entries during a
    // readdir scan can affect what the scan returns.
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string file = entry->d_name;
      if (file.compare(0, prefix.size(), prefix) == 0) doomed.push_back(where + "/" + file);
    }
    ::closedir(dir);
    for (const std::string& path : doomed) ::unlink(path.c_str());
  }
  const std::string utf8 = qe_platform::ToUtf8(name);
  // The lock file is named after the MD5 of the UTF-8 save name, so the prefix scan above does not
  // find it and it needs its own unlink.
  uint8_t digest[16];
  qe_ns::Md5(utf8.data(), utf8.size(), digest);
  const std::string lock = where + "/qe-saveset-" + qe_platform::ToUtf8(qe_ns::DigestToHexString(digest)) + ".lock";
  ::unlink(lock.c_str());
}

bool WriteStorageFile(const std::string& path, const std::vector<uint8_t>& data, uint32_t element_size) {
  const share_ns::StorageFileTrailer trailer =
      share_ns::MakeStorageFileTrailer(element_size, data.size() / element_size, 0);
  std::vector<uint8_t> bytes = data;
  bytes.resize(data.size() + share_ns::kStorageTrailerSize);
  share_ns::EncodeStorageFileTrailer(trailer, bytes.data() + data.size());
  ::unlink(path.c_str());
  // Since the old file was unlinked first, a process that still has it open or mapped keeps its
  // old bytes.
  return WriteWholeFile(path, bytes);
}

std::vector<uint8_t> StorageFileData(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // A missing file reads as empty and therefore ends here as well. The trailer is cut off without
  // being checked.
  if (bytes.size() < share_ns::kStorageTrailerSize) return {};
  bytes.resize(bytes.size() - share_ns::kStorageTrailerSize);
  return bytes;
}

}  // namespace qe_test
