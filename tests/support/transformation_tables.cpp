/*
 * Fills tables by hand, moves normalizer state to and from byte vectors, and integrates a table
 * numerically as a slow check on closed forms. The integration cuts its range at the breakpoints,
 * splits it into narrow pieces and hands the callback each node with its piece's midpoint. The
 * deviation is taken about the mean, so the mean is integrated first.
 */
#include "support/transformation_tables.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "runtime/heap_array.h"
#include "runtime/state_buffer.h"

namespace qe_test {
namespace {

// 8-point Gauss-Legendre nodes and weights on [-1, 1].
constexpr double kNodes[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
                              0.1834346424956498,  0.5255324099163290,  0.7966664774136267,  0.9602898564975363};
constexpr double kWeights[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
                                0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};

// The line serving y: the number of interior breakpoints Y[1] .. Y[n-2] at
// or below y.
size_t LineOf(const std::vector<float>& Y, double y) {
  // The outer breakpoints are left out, so the end lines cover the tails: for Y = {-1, 0, 1, 2}, y
  // = -5 gives 0, y = 0 gives 1 and y = 9 gives 2. Y must be ascending with at least two entries.
  const auto first = Y.begin() + 1;
  const auto last = Y.end() - 1;
  return static_cast<size_t>(
      std::upper_bound(first, last, y, [](double v, float e) { return v < static_cast<double>(e); }) - first);
}

template <class F>
double Integrate(const std::vector<float>& Y, double m, double s, F&& f) {
  const double lo = m - 40 * s;
  const double hi = m + 40 * s;
  std::vector<double> cuts = {lo, hi};
  // Written as k + 1 so that an empty Y does not wrap the unsigned size.
  for (size_t k = 1; k + 1 < Y.size(); ++k) {
    if (Y[k] > lo && Y[k] < hi) cuts.push_back(Y[k]);
  }
  std::sort(cuts.begin(), cuts.end());
  double total = 0;
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    const double a = cuts[c];
    const double b = cuts[c + 1];
    // A gap of 0.25 with s = 1.6 gives 2.5, hence 3 pieces. Equal breakpoints give one piece of
    // width 0, which adds nothing.
    const int pieces = std::max(1, static_cast<int>(std::ceil((b - a) / (s / 16))));
    const double width = (b - a) / pieces;
    for (int p = 0; p < pieces; ++p) {
      const double left = a + p * width;
      const double mid = left + width / 2;
      double sum = 0;
      for (int g = 0; g < 8; ++g) {
        const double y = mid + kNodes[g] * width / 2;
        const double t = (y - m) / s;
        sum += kWeights[g] * f(y, mid) * std::exp(-0.5 * t * t);
      }
      total += sum * width / 2;
    }
  }
  // The density's constant factor is the same at every node, so it is applied once here.
  return total / (s * std::sqrt(2 * M_PI));
}

}  // namespace

int HandTable::Fill(const std::vector<double>& z, const std::vector<float>& y) {
  massiveZ = z;
  massiveY = y;
  FillIntervalCoefficients();
  return FillClassifies();
}

// The bytes are copied out, so they outlive the buffer. A nonzero code records a test failure but
// does not stop the test.
std::vector<uint8_t> SavedState(Normalizer& normalizer) {
  qe_ns::HeapArray<uint8_t> buffer;
  const int code = qe_ns::SerializeState(qe_ns::StateRoutineRef::Of(normalizer), buffer);
  EXPECT_EQ(code, 0);
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// The code is returned unchecked, so a test can assert on a failing read.
int LoadState(Normalizer& normalizer, const std::vector<uint8_t>& bytes) {
  return qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(normalizer), bytes.data(), bytes.size());
}

void IntegrateTableMoments(const std::vector<float>& Y, const std::vector<NormalizerGaussian_AB>& lines, double m,
                           double s, double& mean, double& sd) {
  // The line is chosen at the piece's midpoint, so a piece never mixes two.
  auto z = [&](double y, double pieceMid) {
    // LineOf reaches Y.size() - 2, so lines needs one entry fewer than Y.
    const NormalizerGaussian_AB& line = lines[LineOf(Y, pieceMid)];
    return line.a * y + line.b;
  };
  mean = Integrate(Y, m, s, z);
  const double mu = mean;
  // Averaging squared distances from the mean avoids the cancellation of subtracting two nearly
  // equal moments when the deviation is small.
  const double second = Integrate(Y, m, s, [&](double y, double pieceMid) {
    const double d = z(y, pieceMid) - mu;
    return d * d;
  });
  sd = std::sqrt(second);
}

}  // namespace qe_test
