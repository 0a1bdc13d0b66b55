// The text of a double cell of the cross-validation table: the shortest of
// the "%.*g" texts with precisions 1 to 17 that reads back as exactly the
// same double (the smaller precision wins), with "." as decimal point
// whatever the process's locale; "NaN" for a value that is not finite.
//
// Formatting and read-back are locale-independent (std::to_chars and
// std::from_chars, whose general format is that of "%.*g"), so the text is
// the same under any global locale and from any thread.
#pragma once

#include <string>

namespace qe_ns {

std::wstring ShortestRoundTripText(double value);

}  // namespace qe_ns
