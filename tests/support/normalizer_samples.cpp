/*
 * Builds the weighted samples from a seeded 64-bit Mersenne Twister or from a caller's list. The
 * random builders fill the values first, through a loop that redraws until enough distinct ones
 * exist, and only then set the weights, whose number follows from the values.
 */
#include "support/normalizer_samples.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace qe_test {

namespace {

// Sorts, removes repeated values and adds fresh draws until n remain.
template <class Draw>
std::vector<double> DistinctValues(uint32_t n, std::mt19937_64& rng, Draw draw) {
  std::vector<double> values;
  // A pass can lose values to duplicates, so the loop tops up and sorts again: 100 draws with 3
  // repeats leave 97, and 3 more are drawn. The draw must be able to yield n distinct values, or
  // the loop does not end.
  while (values.size() < n) {
    while (values.size() < n) values.push_back(draw(rng));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
  return values;
}

void RandomWeights(WeightedSample& s, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.5, 1.5);
  double total = 0.0;
  s.weights.resize(s.values.size());
  for (double& w : s.weights) total += (w = u(rng));
  for (double& w : s.weights) w /= total;
}

}  // namespace

WeightedSample SkewedSample(uint32_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  WeightedSample s;
  s.values = DistinctValues(n, rng, [](std::mt19937_64& r) {
    // Building the distributions anew for each draw carries no cached state over, so a value
    // depends on the generator alone.
    std::lognormal_distribution<double> body(1.0, 0.6);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double v = body(r);
    // exp(1) is the median of the body, so outliers run from about 27.2 to 108.7.
    if (u(r) < 0.02) v = std::exp(1.0) * (10.0 + 30.0 * u(r));
    return std::round(v * 1000.0) / 1000.0;
  });
  RandomWeights(s, rng);
  s.sampleSize = n;
  return s;
}

WeightedSample NormalSample(uint32_t n, double mean, double sd, uint32_t seed) {
  std::mt19937_64 rng(seed);
  WeightedSample s;
  s.values = DistinctValues(n, rng, [mean, sd](std::mt19937_64& r) {
    std::normal_distribution<double> d(mean, sd);
    return d(r);
  });
  s.weights.assign(n, 1.0 / n);
  s.sampleSize = n;
  return s;
}

WeightedSample EqualWeights(std::vector<double> values) {
  WeightedSample s;
  s.values = std::move(values);
  s.weights.assign(s.values.size(), 1.0 / static_cast<double>(s.values.size()));
  s.sampleSize = static_cast<uint32_t>(s.values.size());
  return s;
}

}  // namespace qe_test
