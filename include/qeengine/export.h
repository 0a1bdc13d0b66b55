// Visibility of the library's exported declarations.
//
// The library is built with hidden visibility; only declarations marked
// QE_EXPORT are part of the interface the host links against.
#pragma once

#define QE_EXPORT __attribute__((visibility("default")))
