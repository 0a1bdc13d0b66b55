// The modification time of a file, as the contour cache file records it.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qe_platform {

// Seconds since 1970 of the file's last modification; nothing when the file
// cannot be queried. Symbolic links are not followed.
std::optional<int64_t> FileModificationTime(const std::string& path);

}  // namespace qe_platform
