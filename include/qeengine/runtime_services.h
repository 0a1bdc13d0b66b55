// Process-wide services the host may read: the temporary folder, the math
// kernel branch and alignment fixed at load, and the sticky storage-error
// flag. All are safe to call from any thread.
#pragma once

#include "qeengine/export.h"

// The folder for temporary and shared files, computed on the first call from
// QE_TMP, the local application-data folder "Plenvik", the system temporary
// folder, TEMP and TMP (the first usable one). Later calls return the same
// buffer. Empty when no candidate is usable.
QE_EXPORT const wchar_t* GetTemporaryPath();

// The reproducibility branch of the math kernel and the buffer alignment in
// bytes that follows from it (16 for branches 3..8, 32 for 9 and 10, else 64).
QE_EXPORT int GetIntelMKLBranch();
QE_EXPORT unsigned int GetIntelMKLAlignment();

namespace share_ns {

// Set when a storage frame cannot be mapped or a buffer cannot grow. The
// library never clears it; the host reads and resets it.
QE_EXPORT bool& FileStorageError();

}  // namespace share_ns
