#include "storage/loaded_table_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qeengine/store_window.h"

namespace qe_ns {
namespace {

// The unit roundoff of double.
constexpr double kUnit = 0x1p-53;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// The sums of one claimed value over the finite values, in record order, as
// ComputeFieldStats takes them; the squared deviations are taken about the
// stored mean, the one the stored deviation was computed about.
struct Tally {
  explicit Tally(double stored_mean) : centre(stored_mean) {}

  void Add(double v) {
    if (!std::isfinite(v)) return;
    ++count;
    if (v < low) low = v;
    if (v > high) high = v;
    sum += v;
    magnitude += std::fabs(v);
    const double deviation = v - centre;
    squares += deviation * deviation;
  }

  double centre;
  int64_t count = 0;
  double low = std::numeric_limits<double>::max();
  double high = -std::numeric_limits<double>::max();
  double sum = 0.0;
  double magnitude = 0.0;
  double squares = 0.0;
};

bool Holds(const StoredFieldStats& claim, const Tally& tally) {
  if (tally.count == 0) {
    // What ComputeFieldStats leaves when no value is finite.
    return claim.finite_count == -1 && SameBits(claim.minimum, std::numeric_limits<double>::max()) &&
           SameBits(claim.maximum, -std::numeric_limits<double>::max()) && SameBits(claim.mean, 0.0) &&
           SameBits(claim.deviation, 0.0);
  }
  if (claim.finite_count != tally.count || !(claim.minimum == tally.low) || !(claim.maximum == tally.high)) {
    return false;
  }
  const double n = static_cast<double>(tally.count);
  const double mean = tally.sum / n;
  if (!SameBits(claim.mean, mean)) {
    // Summed in two orders, the sums lie at most 2 gamma(n - 1) sum|v| apart;
    // each division adds one rounding of a mean no larger than max|v|.
    const double largest = std::max(std::fabs(tally.low), std::fabs(tally.high));
    const double bound = 2.0 * (n + 2.0) * kUnit * (tally.magnitude / n) + 4.0 * kUnit * largest;
    if (!std::isfinite(bound) || !(std::fabs(claim.mean - mean) <= bound)) return false;
  }
  double deviation = 0.0;
  if (tally.squares > 0.0) {
    if (tally.count < 2) return false;  // one value deviates from its own mean only when the mean is not its own
    deviation = std::sqrt(tally.squares / (n - 1.0));
  }
  if (!SameBits(claim.deviation, deviation)) {
    // The same non-negative terms summed in another order: at most 2 gamma(n - 1)
    // apart relatively, halved by the root, plus the roundings of the
    // division and the root.
    const double bound = (2.0 * n + 8.0) * kUnit * deviation;
    if (!(std::fabs(claim.deviation - deviation) <= bound)) return false;
  }
  return true;
}

// Gives a window's token back on every exit.
struct WindowToken {
  const share_ns::AbstractStorage<char, int64_t>& store;
  share_ns::AbstractStorage<char, int64_t>::LockToken token;
  ~WindowToken() {
    if (token != 0) store.ReleaseLock(token);
  }
};

}  // namespace

bool CheckLoadedRecords(const share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                        int64_t n_records, Md5Context* digest, const std::vector<StoredFieldStats>& claims) {
  std::vector<Tally> tallies;
  tallies.reserve(claims.size());
  for (const StoredFieldStats& claim : claims) tallies.emplace_back(claim.mean);
  // The next record whose value each claim still has to read.
  std::vector<int64_t> next(claims.size(), 0);
  // Values that straddle two windows are copied through a window of their own.
  share_ns::StoreWindow<char> straddling;
  straddling.Attach(const_cast<share_ns::AbstractStorage<char, int64_t>*>(&records));

  const int64_t length = n_records * static_cast<int64_t>(record_size);
  for (int64_t position = 0; position < length;) {
    const char* window = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    const WindowToken held{records, records.QueryPointer(window, first, end, position)};
    const int64_t stop = std::min(end, length);
    if (digest != nullptr) digest->Update(window + (position - first), static_cast<size_t>(stop - position));
    for (size_t c = 0; c < claims.size(); ++c) {
      Tally& tally = tallies[c];
      for (int64_t& i = next[c]; i < n_records; ++i) {
        const int64_t at = i * static_cast<int64_t>(record_size) + claims[c].offset;
        double v;
        if (at + static_cast<int64_t>(sizeof(v)) <= stop) {
          std::memcpy(&v, window + (at - first), sizeof(v));
        } else if (at < stop) {
          straddling.Read(at, &v, sizeof(v));
        } else {
          break;  // in a later window
        }
        tally.Add(v);
      }
    }
    position = stop;
  }
  straddling.Release();
  for (size_t c = 0; c < claims.size(); ++c) {
    if (!Holds(claims[c], tallies[c])) return false;
  }
  return true;
}

}  // namespace qe_ns
