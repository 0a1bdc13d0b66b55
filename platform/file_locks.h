// Advisory whole-file locks and file identity, for files that several
// processes read while another may try to replace them.
//
// A lock is an flock on an open file description: shared locks coexist,
// an exclusive lock excludes every other lock, also between two descriptors
// of one process. The kernel drops a lock when its last descriptor is closed
// or its holder dies. Plain functions, safe from any thread.
#pragma once

#include <string>

namespace qe_platform {

enum class FileLockKind { kShared, kExclusive };

// Takes a lock on an open file without waiting; false when a conflicting lock
// is held through another open file description, or on any error.
bool TryLockFile(int fd, FileLockKind kind);

// True when the open file is the file that path names now (same device and
// inode; a symbolic link at path is not followed and never matches).
bool IsFileAtPath(int fd, const std::string& path);

// True when both paths name the same existing file (links not followed).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qe_platform
