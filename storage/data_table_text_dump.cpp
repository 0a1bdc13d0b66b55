// The text dump of a record table: UTF-16LE without a byte-order mark, one
// header line, then one line per record; every cell is followed by a tab and
// every line ends with CR LF. Numbers are written as "%lf" does in the "C"
// locale (fixed notation, six digits after the point), whatever locale the
// host process has set.
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_table.h"

namespace share_ns {
namespace {

// Cells are formatted into buffers of this many wide characters.
constexpr size_t kCellBuffer = 1024;
// Bytes gathered before they are written to the file.
constexpr size_t kFlushBytes = 1 << 16;

// The open dump file that Print writes to.
struct TextDumpFile {
  int fd = qe_platform::kInvalidFile;
  uint64_t written = 0;
  std::string pending;  // UTF-16LE bytes not yet written
  bool failed = false;

  bool Flush() {
    if (failed) return false;
    if (pending.empty()) return true;
    const int64_t n = qe_platform::WriteFileAt(fd, pending.data(), pending.size(), written);
    if (n != static_cast<int64_t>(pending.size())) {
      failed = true;
      return false;
    }
    written += pending.size();
    pending.clear();
    return true;
  }
};

// "%lf" in the "C" locale: fixed notation with six decimals, no grouping, a
// point as the decimal separator; "inf", "-inf" and "nan" for non-finite
// values.
void FormatFixed6(double value, wchar_t (&cell)[kCellBuffer]) {
  char text[kCellBuffer];
  const std::to_chars_result result = std::to_chars(text, text + kCellBuffer - 2, value, std::chars_format::fixed, 6);
  const size_t length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - text) : 0;
  for (size_t i = 0; i < length; ++i) cell[i] = static_cast<wchar_t>(text[i]);
  cell[length] = L'\t';
  cell[length + 1] = L'\0';
}

}  // namespace

template <class T, int nRec, int nDim>
int DataTable<T, nRec, nDim>::Print(void* file, const wchar_t* text) {
  auto* dump = static_cast<TextDumpFile*>(file);
  if (dump == nullptr || dump->failed || text == nullptr) return 0;
  try {
    const std::u16string units = qe_platform::ToUtf16(text);
    for (char16_t unit : units) {
      dump->pending.push_back(static_cast<char>(unit & 0xFF));
      dump->pending.push_back(static_cast<char>(unit >> 8));
    }
  } catch (...) {
    dump->failed = true;
    return 0;
  }
  if (dump->pending.size() >= kFlushBytes && !dump->Flush()) return 0;
  return 1;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::WriteToFile(const wchar_t* path)
  requires(std::is_same_v<T, double> && nRec > 0 && nDim >= 2)
{
  if (path == nullptr || *path == L'\0' || !IsInit()) return false;
  TextDumpFile dump;
  try {
    // An existing file is replaced: its name is removed and a new file is
    // created exclusively, so a planted link is never followed.
    const std::string name = qe_platform::ToUtf8(path);
    qe_platform::DeleteFile(name);
    dump.fd = qe_platform::CreateNewFile(name);
  } catch (...) {
    return false;
  }
  if (dump.fd == qe_platform::kInvalidFile) return false;
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { qe_platform::CloseFile(fd); }
  } close_on_exit{dump.fd};

  const bool has_value = IsField(kSecondValue);
  wchar_t cell[kCellBuffer];
  for (int k = 0; k < nRec; ++k) {
    for (int d = 0; d < nDim; ++d) {
      if constexpr (nRec == 1) {
        std::swprintf(cell, kCellBuffer, L"X%i\t", d);
      } else {
        std::swprintf(cell, kCellBuffer, L"X_%u_%i\t", static_cast<unsigned>(k), d);
      }
      if (Print(&dump, cell) != 1) return false;
    }
  }
  if (has_value && Print(&dump, L"VALUE\t") != 1) return false;
  if (Print(&dump, L"\r\n") != 1) return false;

  for (int64_t i = 0; i < n_records_; ++i) {
    for (unsigned k = 0; k < static_cast<unsigned>(nRec); ++k) {
      T point[nDim];
      if (!GetCoordinates(i, point, k)) return false;
      for (int d = 0; d < nDim; ++d) {
        FormatFixed6(point[d], cell);
        if (Print(&dump, cell) != 1) return false;
      }
    }
    if (has_value) {
      double value;
      if (!GetField(i, kSecondValue, &value, 0)) return false;
      FormatFixed6(value, cell);
      if (Print(&dump, cell) != 1) return false;
    }
    if (Print(&dump, L"\r\n") != 1) return false;
  }
  return dump.Flush();
}

// The table's class is instantiated elsewhere (declared extern in its
// header), so the members defined here are instantiated explicitly.
template int DataTable<double, 1, 2>::Print(void*, const wchar_t*);
template int DataTable<double, 1, 3>::Print(void*, const wchar_t*);
template int DataTable<double, 2, 2>::Print(void*, const wchar_t*);
template bool DataTable<double, 1, 2>::WriteToFile(const wchar_t*);
template bool DataTable<double, 1, 3>::WriteToFile(const wchar_t*);
template bool DataTable<double, 2, 2>::WriteToFile(const wchar_t*);

}  // namespace share_ns
