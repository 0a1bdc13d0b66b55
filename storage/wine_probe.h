// Whether the process runs with WINEPREFIX in its environment.
//
// The variable's presence (its value is not read) changes the compatibility
// word of storage and cache files, so a file written under one setting is
// refused under the other. Computed once per process on first use; safe from
// any thread.
#pragma once

namespace share_ns {

const bool& WineProbe();

}  // namespace share_ns
