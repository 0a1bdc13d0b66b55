// The cancel-flag convention of long operations.
//
// The host passes its cancel flag as a pointer to a 32-bit integer (null: the
// operation cannot be cancelled). The library reads it and never writes it;
// a non-zero value means "stop", and the operation returns 25. Task groups
// hand their tasks a reference to a redirectable pointer (CancelPointer
// volatile&) that points at the host's flag or, once a sibling task failed,
// at the group's own raised flag. Read flags and pointers only through these
// helpers: they load atomically, so a flag raised by another thread is seen
// without a data race.
#pragma once

#include <cstdint>

namespace qe_ns {

using CancelPointer = const volatile int32_t*;

// True when the flag is given and raised.
inline bool IsFlagRaised(CancelPointer flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

// True when the flag the pointer currently points at is raised. Takes the
// group's redirectable pointer (or any pointer variable) by reference so that
// a redirection by another thread is seen.
inline bool IsCancelRaised(const CancelPointer volatile& pointer) {
  return IsFlagRaised(__atomic_load_n(&pointer, __ATOMIC_SEQ_CST));
}

}  // namespace qe_ns
