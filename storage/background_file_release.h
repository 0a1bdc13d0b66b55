// Giving a dropped file store's memory (or large arrays) back off the
// calling thread.
//
// Unmapping the views of a large temporary store and closing its file hand
// the file's pages and blocks back to the system, some 10 ms for 64 MiB, all
// of it on the thread that drops the store. A store that is being dropped
// can instead hand its mapping registrations and its descriptor to one
// background thread of the process. The store removes its file's name
// first, so from the hand-over on nothing of it is left on disk however the
// process ends: views and descriptors the thread has not reached yet go
// with the process.
//
// The thread starts on the first hand-over and is joined at exit (atexit),
// before the frame registry and the file layer it uses are gone (they are
// never destroyed). The caller does the work itself when the thread cannot
// be started, when too many stores are waiting, while the process exits,
// and in a forked child, which has no such thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/large_double_array.h"

namespace share_ns {

// Unregisters each mapping of the frame registry (unmapping its views) and
// then closes fd, on the background thread or, failing that, here; a file
// with no name left is emptied before its views go. The registrations'
// store must be out of every thread's use. Never throws.
void ReleaseMappingsAndCloseLater(std::vector<int32_t>&& registrations, int fd) noexcept;

// Frees the arrays on the background thread or, failing that, here: a
// large array goes back to the system when freed (its pages unmapped),
// which takes milliseconds a caller that only drops it need not wait for.
// Never throws.
void FreeArraysLater(std::vector<qe_ns::LargeDoubleArray>&& arrays) noexcept;

// Waits until every store handed over so far in this process is released.
void WaitForBackgroundReleases();

}  // namespace share_ns
