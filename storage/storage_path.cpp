/*
 * Checks name parts and joins them, adding a separator only where one is missing: "a", "b", "c"
 * and "a/", "b", ".c" both give "a/b.c". Joining does not run the check.
 */
#include "storage/storage_path.h"

namespace share_ns {

bool IsFileNameComponent(std::wstring_view text) {
  if (text == L"." || text == L"..") return false;
  for (wchar_t c : text) {
    if (c == L'/' || c == L'\0') return false;
  }
  return true;
}

std::wstring JoinStoragePath(std::wstring_view folder, std::wstring_view name, std::wstring_view extension) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'/') path += L'/';
  path += name;
  if (!extension.empty()) {
    if (extension.front() != L'.') path += L'.';
    path += extension;
  }
  return path;
}

}  // namespace share_ns
