// Plain file operations for the storage layer: exclusive creation, unique
// and unnamed temporary files, positional reads and writes, size,
// truncation, flush, rename and delete.
//
// Files are created with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600,
// so a creation never follows a planted symbolic link nor opens a file that
// someone else prepared. A path that names a file in the process's temporary
// folder is reached through the folder's descriptor (LocateFile in
// platform/private_folder.h), so the folder cannot be swapped under the
// library. Descriptors are plain ints (-1 is invalid); each function is a
// thin wrapper over one system call and is safe from any thread. Failures
// leave errno as the system set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qe_platform {

inline constexpr int kInvalidFile = -1;

// A new, empty file for reading and writing; kInvalidFile when the path
// exists (also as a symbolic link) or cannot be created.
int CreateNewFile(const std::string& path);

// A new, empty file "<folder>/<prefix>XXXXXX<suffix>" with a unique name
// (six letters or digits), for reading and writing, holding its owner lock
// (platform/leftover_files.h) for as long as the descriptor, or a duplicate
// of it, stays open. Sets path to the name chosen; kInvalidFile on failure.
int CreateUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix,
                     std::string& path);

// A new, empty file in the folder that has no name (O_TMPFILE): it
// disappears with its last descriptor, also when the process is killed.
// Where the file system has no unnamed files, a unique temporary file is
// created and its name removed at once. kInvalidFile on failure.
int CreateUnnamedFile(const std::string& folder);

// An existing regular file, read only. Symbolic links in the last component,
// FIFOs and devices are refused (kInvalidFile).
int OpenFileForReading(const std::string& path);

// A second descriptor for the same open file (close-on-exec).
int DuplicateFile(int fd);

bool CloseFile(int fd);

// The file's length in bytes; nothing when it cannot be read.
std::optional<uint64_t> FileSize(int fd);

// True when the open file has no name left in any folder (every link
// removed), so that no one can open it again; false when it has one or
// cannot be read.
bool IsUnlinkedFile(int fd);

// Reads up to length bytes at offset, retrying short reads; the number of
// bytes read (less than length only at the end of the file), or -1.
int64_t ReadFileAt(int fd, void* buffer, size_t length, uint64_t offset);

// Writes length bytes at offset, retrying short writes; the number of bytes
// written (less than length when the disk or the size limit stops it), or -1.
int64_t WriteFileAt(int fd, const void* buffer, size_t length, uint64_t offset);

// Sets the file's length (shortening or extending it).
bool TruncateFile(int fd, uint64_t length);

// Writes the file's data and metadata to the device (fsync).
bool FlushFile(int fd);

// Removes a name; false when it does not exist or cannot be removed.
bool DeleteFile(const std::string& path);

// Moves a file to a new name, replacing a file of that name (rename).
bool RenameFile(const std::string& from, const std::string& to);

bool FileExists(const std::string& path);

}  // namespace qe_platform
