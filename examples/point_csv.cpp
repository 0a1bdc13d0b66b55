#include "point_csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>

#include "decimal_number.h"
#include "host_options.h"

namespace host {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string_view Trim(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// Splits at commas: the first three fields, trimmed (views into the line),
// and the count of all of them. A fixed array, not a vector: the row loop
// stays free of allocations and of stores to the heap.
size_t SplitFields(std::string_view line, std::string_view (&fields)[3]) {
  size_t count = 0;
  for (;;) {
    const size_t comma = line.find(',');
    if (count < 3) fields[count] = Trim(line.substr(0, comma));
    ++count;
    if (comma == std::string_view::npos) return count;
    line.remove_prefix(comma + 1);
  }
}

// True when any of the line's fields is a number (the line is no header).
bool AnyNumber(std::string_view line) {
  for (;;) {
    const size_t comma = line.find(',');
    double unused;
    if (ParseDouble(Trim(line.substr(0, comma)), unused)) return true;
    if (comma == std::string_view::npos) return false;
    line.remove_prefix(comma + 1);
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The common row, three numbers parted by commas with blanks around them,
// read in one pass over the line. True with the numbers and their texts, as
// splitting, trimming and ParseDouble would give them; false for anything
// else, which is left to that general reading (it also words the refusals).
bool ReadPlainRow(std::string_view line, std::string_view (&fields)[3], double (&numbers)[3]) {
  const char* at = line.data();
  const char* const end = at + line.size();
  for (int i = 0; i < 3; ++i) {
    while (at < end && IsBlank(*at)) ++at;
    const char* const first = at;
    if (at < end && *at == '+') ++at;  // from_chars takes no plus sign
    const auto [stop, ec] = ReadDecimal(at, end, numbers[i]);
    if (ec != std::errc() || stop == at) return false;
    fields[i] = std::string_view(first, static_cast<size_t>(stop - first));
    at = stop;
    while (at < end && IsBlank(*at)) ++at;
    if (i < 2) {
      if (at == end || *at != ',') return false;
      ++at;
    }
  }
  return at == end;
}

// Lines of a file through a large buffer of its own. Each line is a view
// into the buffer, valid until the next call: rows are parsed where they
// were read, with no copy and no allocation per line.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file), buffer_(1 << 20) {}
  // The bytes at the start of what is still unread: a look at the file's
  // first bytes before any line.
  std::string_view Peek() {
    if (at_ == end_ && !atEnd_) Fill();
    return std::string_view(buffer_.data() + at_, end_ - at_);
  }
  // One line without its end; false at the end of the file. The last line
  // needs no end of its own.
  bool Next(std::string_view& line) {
    size_t searched = at_;  // bytes before this hold no line end
    for (;;) {
      const char* data = buffer_.data();
      if (const void* found = std::memchr(data + searched, '\n', end_ - searched)) {
        const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(found) - data);
        line = std::string_view(data + at_, lineEnd - at_);
        at_ = lineEnd + 1;
        return true;
      }
      if (atEnd_) {
        if (at_ == end_) return false;
        line = std::string_view(data + at_, end_ - at_);
        at_ = end_;
        return true;
      }
      searched = end_ - at_;
      Fill();
    }
  }

 private:
  // Moves the unread part of a line to the front (doubling the buffer when
  // one line fills it) and reads on after it.
  void Fill() {
    const size_t kept = end_ - at_;
    if (kept > 0 && at_ > 0) std::memmove(buffer_.data(), buffer_.data() + at_, kept);
    at_ = 0;
    end_ = kept;
    if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
    const size_t read = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += read;
    atEnd_ = read == 0;
  }

  std::FILE* file_;
  std::vector<char> buffer_;
  size_t at_ = 0, end_ = 0;
  bool atEnd_ = false;  // a read returned nothing: the end or an error
};

// "little-endian" or "big-endian" when the bytes look like UTF-16 text: its
// byte order mark, or NULs in every other byte as the high halves of ASCII
// characters; null otherwise. Read as bytes, such a file would be refused
// at its first NUL with a message that says nothing of the cause.
const char* Utf16ByteOrder(std::string_view head) {
  if (head.size() >= 2 && head[0] == '\xFF' && head[1] == '\xFE') return "little-endian";
  if (head.size() >= 2 && head[0] == '\xFE' && head[1] == '\xFF') return "big-endian";
  const size_t pairs = std::min<size_t>(head.size(), 256) / 2;
  size_t nulFirst = 0, nulSecond = 0;
  for (size_t i = 0; i < pairs; ++i) {
    nulFirst += head[2 * i] == '\0';
    nulSecond += head[2 * i + 1] == '\0';
  }
  // Mostly ASCII text: at least half of the characters with a NUL high byte,
  // and never a NUL low byte.
  if (pairs > 0 && nulFirst == 0 && 2 * nulSecond >= pairs) return "little-endian";
  if (pairs > 0 && nulSecond == 0 && 2 * nulFirst >= pairs) return "big-endian";
  return nullptr;
}

}  // namespace

bool ReadPointsCsv(const std::string& path, bool sphere, std::vector<MeasuredPoint>& points, std::string& error) {
  points.clear();
  File file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    error = "cannot open the points file " + path + ": " + std::strerror(errno);
    return false;
  }
  const char* names[3] = {sphere ? "longitude" : "x", sphere ? "latitude" : "y", "value"};
  LineReader reader(file.get());
  if (const char* order = Utf16ByteOrder(reader.Peek())) {
    error = path + " is UTF-16 text (" + order + "); save it as UTF-8 or ASCII text";
    return false;
  }
  std::string_view line;
  std::string_view fields[3];
  int64_t lineNumber = 0;
  bool sawData = false;  // a non-blank line was met (the header chance is over)
  while (reader.Next(line)) {
    ++lineNumber;
    if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    double numbers[3] = {0, 0, 0};
    std::string_view trimmed = line;
    size_t count = 3;
    bool numeric = sawData && ReadPlainRow(line, fields, numbers);
    if (!numeric) {
      trimmed = Trim(line);
      if (trimmed.empty() || trimmed[0] == '#') continue;
      count = SplitFields(trimmed, fields);
      numeric = count == 3;
      for (size_t i = 0; i < count && i < 3; ++i) numeric = ParseDouble(fields[i], numbers[i]) && numeric;
      if (!sawData) {
        sawData = true;
        // A header: the first line, when none of its fields is a number.
        if (!AnyNumber(trimmed)) continue;
      }
    }
    // Built only for a refusal: a row that is read costs no text.
    const auto where = [&] { return path + ":" + std::to_string(lineNumber) + ": "; };
    if (count != 3) {
      error = where() + "expected 3 values (" + names[0] + "," + names[1] + "," + names[2] + "), found " +
              std::to_string(count) + " in '" + std::string(trimmed) + "'";
      return false;
    }
    if (!numeric) {
      for (size_t i = 0; i < 3; ++i) {
        double unused;
        if (!ParseDouble(fields[i], unused)) {
          error = where() + "the " + names[i] + " '" + std::string(fields[i]) + "' is not a number";
          return false;
        }
      }
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!std::isfinite(numbers[i])) {
        error = where() + "the " + names[i] + " '" + std::string(fields[i]) + "' is not a finite number";
        return false;
      }
    }
    if (sphere && std::fabs(numbers[1]) > 90.0) {
      error = where() + "the latitude " + std::string(fields[1]) + " lies beyond a pole";
      return false;
    }
    // A turn either way covers both the -180..180 and the 0..360 habits;
    // anything further is a mistake, not a place.
    if (sphere && std::fabs(numbers[0]) > 360.0) {
      error = where() + "the longitude " + std::string(fields[0]) + " lies outside -360 to 360 degrees";
      return false;
    }
    points.push_back({numbers[0], numbers[1], numbers[2]});
  }
  if (std::ferror(file.get())) {
    error = "cannot read the points file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteSyntheticPointsCsv(const std::string& path, int64_t n, bool sphere, uint64_t seed, std::string& error) {
  File file(std::fopen(path.c_str(), "wb"));
  if (file == nullptr) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::fputs(sphere ? "longitude,latitude,value\n" : "x,y,value\n", file.get());
  for (int64_t i = 0; i < n; ++i) {
    const double u = unit(random), v = unit(random), noise = unit(random) - 0.5;
    const double value = 100.0 + 20.0 * std::sin(6.0 * u) * std::cos(4.0 * v) + 15.0 * u + noise;
    const double x = sphere ? -30.0 + 60.0 * u : 1000.0 * u;
    const double y = sphere ? -50.0 + 100.0 * v : 1000.0 * v;
    std::fprintf(file.get(), "%.17g,%.17g,%.17g\n", x, y, value);
  }
  if (std::ferror(file.get()) || std::fclose(file.release()) != 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace host
