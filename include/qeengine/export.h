// Visibility of the library's exported declarations.
//
// The library is built with hidden visibility; only declarations marked
// QE_EXPORT are part of the interface the host links against. On ELF the
// export and the import form are one attribute, default visibility, so the
// header needs no macro of the library's build: a host compiled with
// -fvisibility=hidden still refers to the library's one copy of each exported
// class's virtual table, type information and members.
#pragma once

#define QE_EXPORT __attribute__((visibility("default")))
