// Debugger output: the only log the library writes.
//
// Text goes to a replaceable sink. By default the sink is silent; when the
// environment variable QE_DEBUG_OUTPUT is set at the first write, text goes to
// standard error. Tests install a capturing sink. Safe from any thread: the
// sink is called under a lock, one message at a time.
#pragma once

#include <functional>
#include <string_view>

namespace qe_platform {

using DebugOutputSink = std::function<void(std::string_view utf8)>;

// Writes a message (narrow text is taken as UTF-8).
void OutputDebugStringA(std::string_view text);
void OutputDebugStringW(std::wstring_view text);

// Replaces the sink and returns the previous one. An empty sink is silent.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace qe_platform
