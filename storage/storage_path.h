// Paths of storage files: a folder, a base name and an extension joined the
// way the stored names expect ("<folder>/<name>.<extension>"), and the check
// that a name or extension is a single file-name component, so that a name
// handed in by a caller or read back from a file can never reach outside the
// folder. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace share_ns {

// True when text can be part of one file name: no '/', no NUL, and not "."
// or "..". The empty text is accepted (an absent name or extension).
bool IsFileNameComponent(std::wstring_view text);

// folder + '/' (unless folder is empty or ends with '/') + name + ('.' unless
// the extension is empty or begins with '.') + extension.
std::wstring JoinStoragePath(std::wstring_view folder, std::wstring_view name, std::wstring_view extension);

}  // namespace share_ns
