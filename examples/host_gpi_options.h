// The command line of global polynomial interpolation (--model gpi): a
// trend surface of total degree --power P over every point, fitted plainly
// or with --robust (outliers dropped). The neighbour search does not apply.
#pragma once

#include <string>

#include "host_options.h"

namespace host {

// The highest power the host offers: 66 terms.
inline constexpr int kMaxGpiPower = 10;

// Checks the options once parsed: --power given, a whole number from 0 to
// kMaxGpiPower; no neighbour search, no semivariogram. --robust belongs to
// gpi alone (checked for every model). False with a message.
bool CheckGpiOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error);

}  // namespace host
