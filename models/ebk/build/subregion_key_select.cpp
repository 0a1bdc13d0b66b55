#include "models/ebk/build/subregion_key_select.h"

#include <algorithm>
#include <limits>

namespace qe_ns {
namespace {

// Ranges of keys this small are sorted; above the large size the pivot
// comes from a larger sample.
constexpr int64_t kSmallSelection = 32;
constexpr int64_t kLargeSelection = 4096;
// From this size a round first tries to keep only a narrow band around
// rank k, between two pivots from a sorted sample of kBandSample keys.
constexpr int64_t kBandSelection = 16384;
constexpr int kBandSample = 127;
// Rank k lies about sqrt(g) / 2 sample places from its expected place:
// twice that either side misses it about one time in twenty.
constexpr int kBandReach = 12;

}  // namespace

double SelectKey(double* in, double* b, double* c, int64_t n, int64_t k) {
  double* free[2] = {b, c};
  while (n > kSmallSelection) {
    if (n >= kBandSelection) {
      // One pass keeps the keys between the pivots; when they miss rank k,
      // or keep every key, a plain round follows.
      double sample[kBandSample];
      for (int i = 0; i < kBandSample; ++i) sample[i] = in[(2 * i + 1) * n / (2 * kBandSample)];
      std::sort(sample, sample + kBandSample);
      const int64_t r = (2 * k + 1) * kBandSample / (2 * n);
      const double infinity = std::numeric_limits<double>::infinity();
      const double low = r - kBandReach >= 0 ? sample[r - kBandReach] : -infinity;
      const double high = r + kBandReach < kBandSample ? sample[r + kBandReach] : infinity;
      double* kept = free[0];
      int64_t below = 0, count = 0;
      for (int64_t i = 0; i < n; ++i) {
        const double x = in[i];
        kept[count] = x;
        below += x < low ? 1 : 0;
        count += ((x >= low) & (x <= high)) ? 1 : 0;
      }
      if (below <= k && k < below + count && count < n) {
        if (low == high) return low;  // every kept key is that value
        free[0] = in;
        in = kept;
        n = count;
        k -= below;
        continue;
      }
    }
    // The pivot: the sample element at k's relative rank.
    const int g = n > kLargeSelection ? 31 : 9;
    double sample[31];
    for (int i = 0; i < g; ++i) {
      const double value = in[(2 * i + 1) * n / (2 * g)];
      int j = i;
      for (; j > 0 && sample[j - 1] > value; --j) sample[j] = sample[j - 1];
      sample[j] = value;
    }
    const double pivot = sample[std::min<int64_t>(g - 1, (2 * k + 1) * g / (2 * n))];
    double* lt = free[0];
    double* ge = free[1];
    int64_t nl = 0, ng = 0;
    for (int64_t i = 0; i < n; ++i) {
      const double x = in[i];
      lt[nl] = x;
      ge[ng] = x;
      const bool less = x < pivot;
      nl += less ? 1 : 0;
      ng += less ? 0 : 1;
    }
    if (k < nl) {
      free[0] = in;
      in = lt;
      n = nl;
      continue;
    }
    if (nl == 0) {
      // The pivot is the smallest: set its copies apart.
      double* above = lt;
      int64_t equal = 0, greater = 0;
      for (int64_t i = 0; i < ng; ++i) {
        const double x = ge[i];
        above[greater] = x;
        const bool same = x == pivot;
        equal += same ? 1 : 0;
        greater += same ? 0 : 1;
      }
      if (k < equal) return pivot;
      free[0] = in;
      free[1] = ge;
      in = above;
      n = greater;
      k -= equal;
      continue;
    }
    free[1] = in;
    in = ge;
    n = ng;
    k -= nl;
  }
  for (int64_t i = 1; i < n; ++i) {
    const double value = in[i];
    int64_t j = i;
    for (; j > 0 && in[j - 1] > value; --j) in[j] = in[j - 1];
    in[j] = value;
  }
  return in[k];
}

}  // namespace qe_ns
