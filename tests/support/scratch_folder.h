// A private, empty folder for one test's files, removed with everything in it
// when the object is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qe_test {

class ScratchFolder {
 public:
  // A new folder (mode 0700) under the build's test folder; the name carries
  // the tag and the process id, so parallel test processes never share one.
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::wstring wide_path() const;
  // path() + "/" + name.
  std::string File(const std::string& name) const;
  // The names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

// Whole-file helpers for checking stored bytes.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Bytes from a string of hexadecimal digits; spaces are ignored.
std::vector<uint8_t> HexBytes(const std::string& hex);

}  // namespace qe_test
