// Texts the host shows for result codes and numbers.
//
// Messages come from the library's string table (one language, compiled in).
// Every function writes only into the caller's buffer, always terminates what
// it writes, and is safe to call from any thread.
#pragma once

#include "qeengine/export.h"

// Writes the message of a result code into the buffer (at most length - 1
// characters and a terminator) and returns the number of characters written.
// A code without a message of its own gives "<code> Unknown Error". A length
// below 2 writes nothing and returns 0.
QE_EXPORT int FillGSErrorString(int code, wchar_t* buffer, int length);

// Writes "Not a Number" (cut to length - 1 characters, terminated) and returns
// the number of characters written; 0 when length is below 1.
QE_EXPORT int GetNANString(wchar_t* buffer, int length);

// Formats a double for display: at most min(digits, 15) significant digits
// (rounded), trailing zeros dropped, the decimal point of the current C
// locale, and exponent form ("1.5e-7") when the decimal exponent of the first
// digit is at least exp_threshold in magnitude. Zero gives "0"; NaN, an
// infinity or a negative digits give the not-a-number text. Returns the length
// of the full text without terminator. The text is written only when it fits
// with its terminator; a non-empty buffer that is too short receives an empty
// string. A null buffer or a length of 0 only measures.
QE_EXPORT unsigned _dtoa_s(wchar_t* buffer, unsigned length, double value, int digits,
                           int exp_threshold);

// _dtoa_s into a buffer of 32 characters; a text of 32 characters or more
// leaves the buffer untouched.
QE_EXPORT void dtoa(wchar_t* buffer, double value, int digits, int exp_threshold);
