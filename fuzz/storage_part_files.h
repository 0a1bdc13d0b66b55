// Reading and rewriting the part files of a save set for the fuzz targets:
// the elements without their trailer, and a fresh file of given elements with
// a trailer that matches them, so the damage a target makes reaches the
// loader's element checks rather than stopping at the trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "storage/storage_file_trailer.h"

namespace qe_fuzz {

// The elements of a storage file, empty when it is missing or shorter than a
// trailer; present tells whether the file exists.
inline std::vector<uint8_t> ReadStoragePart(const std::string& path, bool* present = nullptr) {
  std::vector<uint8_t> bytes;
  const int fd = qe_platform::OpenFileForReading(path);
  if (present != nullptr) *present = fd >= 0;
  if (fd < 0) return bytes;
  const auto size = qe_platform::FileSize(fd);
  if (size && *size >= share_ns::kStorageTrailerSize) {
    bytes.resize(*size - share_ns::kStorageTrailerSize);
    qe_platform::ReadFileAt(fd, bytes.data(), bytes.size(), 0);
  }
  qe_platform::CloseFile(fd);
  return bytes;
}

// Replaces the file at path with the elements and a trailer for them.
inline void WriteStoragePart(const std::string& path, const std::vector<uint8_t>& data, uint32_t element_size) {
  std::vector<uint8_t> bytes = data;
  bytes.resize(data.size() + share_ns::kStorageTrailerSize);
  share_ns::EncodeStorageFileTrailer(share_ns::MakeStorageFileTrailer(element_size, data.size() / element_size, 0),
                                     bytes.data() + data.size());
  qe_platform::DeleteFile(path);
  const int fd = qe_platform::CreateNewFile(path);
  if (fd < 0) return;
  qe_platform::WriteFileAt(fd, bytes.data(), bytes.size(), 0);
  qe_platform::CloseFile(fd);
}

}  // namespace qe_fuzz
