/*
 * Gives a test its own directory and small helpers to read, write and spell out file bytes. The
 * ScratchFolder constructor and destructor both rely on RemoveTree, the first to start from an
 * empty folder and the second to clean up. File only builds a path and creates nothing.
 */
#include "support/scratch_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/wide_text.h"

namespace qe_test {
namespace {

std::atomic<int> g_counter{0};

// Depth first, because rmdir succeeds only on an empty directory. Errors are ignored, so a path
// that does not exist is simply left alone.
void RemoveTree(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info;
      // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
      // tree it points to stays untouched.
      if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& tag) {
  path_ = std::string(QE_TEST_BINARY_DIR) + "/scratch-" + tag + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(g_counter.fetch_add(1));
  // Process ids are reused, so an earlier run that ended without cleaning up may have left a
  // folder of the same name.
  RemoveTree(path_);
  ::mkdir(path_.c_str(), 0700);
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

std::wstring ScratchFolder::wide_path() const { return qe_platform::FromUtf8(path_); }

std::string ScratchFolder::File(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> ScratchFolder::Entries() const {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, just like an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // On a stream that failed to open, write does nothing and the stream stays failed, so the
  // function returns false.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Holds the high digit until its partner arrives, with -1 for none: "1f A0" gives the bytes 31
  // and 160.
  int pending = -1;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // Every character that is not a hex digit is skipped, not just spaces, and a pending high
      // digit survives the gap.
      continue;
    }
    if (pending < 0) {
      pending = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(pending * 16 + digit));
      pending = -1;
    }
  }
  return bytes;
}

}  // namespace qe_test
