// Helpers for tests of save sets and storage files: unique save-set names in
// the library's temporary folder, their removal, and storage files written
// or read as raw bytes (element data plus the 72-byte trailer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qe_test {

// The library's temporary folder (GetTemporaryPath) as UTF-8.
std::string LibraryTemporaryFolder();

// A save-set name no other test process uses: the tag, the process id and a
// counter.
std::wstring UniqueSaveName(const std::string& tag);

// "<folder>/<name>.<extension>" (the temporary folder when folder is empty).
std::string SaveSetFile(const std::wstring& name, const std::string& extension, const std::string& folder = "");

// Removes every file "<name>.*" of the folder (the temporary folder when
// empty) and the lock file that serialises saves under the name.
void RemoveSaveSet(const std::wstring& name, const std::string& folder = "");

// A storage file of the given element data and element size followed by the
// trailer this process writes (key 0), replacing any file at path.
bool WriteStorageFile(const std::string& path, const std::vector<uint8_t>& data, uint32_t element_size);

// The element data of a storage file (everything before its 72-byte
// trailer); empty when the file is shorter.
std::vector<uint8_t> StorageFileData(const std::string& path);

}  // namespace qe_test
