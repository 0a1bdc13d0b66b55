// Temporary files of processes that died, told apart from those of living
// ones by an owner lock.
//
// A store's temporary file lives under a unique name ("~A4", six letters or
// digits, ".tmp") while its process uses it; a process killed by SIGKILL
// never removes it. So every unique file carries an owner lock from its
// creation on (CreateUniqueFile takes it): a read lock on the open file
// description (F_OFD_SETLK), which the kernel drops when the last descriptor
// of that creation is closed, at the latest when its process dies. A file of
// that name that nobody holds any more is a leftover, and the first use of
// the temporary folder in a process removes such files.
//
// Open-file-description locks are independent of the flock locks that named
// locks and save sets use, so neither can mistake the other for an owner.
// The functions never wait and are safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qe_platform {

inline constexpr std::string_view kTemporaryFilePrefix = "~A4";
inline constexpr std::string_view kTemporaryFileSuffix = ".tmp";

// True for the names CreateUniqueFile gives with the prefix and suffix
// above: the prefix, exactly six ASCII letters or digits, the suffix.
bool IsTemporaryFileName(std::string_view name);

// Takes the owner lock on an open file (opened for reading); false when
// another open file description holds a write lock or on any error.
bool TakeOwnerLock(int fd);

// Removes every entry of the folder with a temporary-file name that is a
// regular file of this user and whose owner lock nobody holds, taking a write
// lock on it first so that no owner can take it in between. Entries that are
// held, of another type or another user, or cannot be opened are left alone.
// Returns how many files were removed.
size_t RemoveLeftoverTemporaryFiles(int folder);

}  // namespace qe_platform
