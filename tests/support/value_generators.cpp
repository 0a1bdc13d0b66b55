/*
 * Builds vectors of test numbers from a 64-bit Mersenne Twister. Each function seeds its own
 * engine, so a set depends on the arguments and not on earlier calls. The order of draws is part
 * of the result: adding or moving one changes the values that follow it.
 */
#include "support/value_generators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace qe_test {

template <class T>
std::vector<T> UniformValues(size_t n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  // Drawing in double and then narrowing makes the float set the rounded double set of the same
  // seed.
  std::uniform_real_distribution<double> uniform(-1000.0, 1000.0);
  std::vector<T> values(n);
  for (T& v : values) v = static_cast<T>(uniform(engine));
  return values;
}

template <class T>
std::vector<T> WideLogUniformValues(size_t n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  // Two decades below the largest exponent, 36 for float and 306 for double, keep both 10^top and
  // 10^-top finite and normal.
  const double top = std::numeric_limits<T>::max_exponent10 - 2;
  std::uniform_real_distribution<double> exponent(-top, top);
  std::vector<T> values(n);
  for (T& v : values) {
    const double magnitude = std::pow(10.0, exponent(engine));
    v = static_cast<T>((engine() & 1) ? magnitude : -magnitude);
  }
  return values;
}

template <class T>
std::vector<T> ExtremeValues(size_t n, uint64_t seed) {
  using limits = std::numeric_limits<T>;
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const T specials[] = {limits::max(), -limits::max(), limits::lowest(), limits::min(), -limits::min(),
                        limits::denorm_min(), -limits::denorm_min(), T(0), -T(0),
                        std::nextafter(limits::max(), T(0)), T(1), std::nextafter(T(1), T(2))};
  std::vector<T> values;
  values.reserve(n);
  while (values.size() < n) {
    const double u = unit(engine);
    const double w = unit(engine);
    T v;
    switch (engine() % 5) {
      case 0:  // Gumbel
        v = static_cast<T>(-std::log(-std::log(u)));
        break;
      case 1: {  // Pareto with index 0.5, both signs; clipped to the finite range
        // u is below 1, so the base stays above 0; u = 0.9 gives about 100.
        const double x = std::pow(1.0 - u, -2.0);
        const double clipped = std::isfinite(static_cast<T>(x)) ? x : static_cast<double>(limits::max());
        v = static_cast<T>(w < 0.5 ? clipped : -clipped);
        break;
      }
      case 2:
        v = specials[engine() % std::size(specials)];
        break;
      case 3:  // a subnormal multiple
        // Multipliers 0 to 999 stay far below the smallest normal number of either type.
        v = limits::denorm_min() * static_cast<T>(engine() % 1000);
        break;
      default: {  // a run of one value
        // Whole numbers from -10 to 9: w = 0.33 gives 6 - 10 = -4.
        const T repeated = static_cast<T>(std::floor(w * 20.0) - 10.0);
        // Stops one short of n because the push after the switch adds the last copy: with n = 10
        // and 8 values held, one is added here and one there.
        for (int k = 0; k < 30 && values.size() + 1 < n; ++k) values.push_back(repeated);
        v = repeated;
      }
    }
    values.push_back(v);
  }
  // Scatters the runs, so equal values are no longer only adjacent.
  std::shuffle(values.begin(), values.end(), engine);
  return values;
}

template <class T>
std::vector<T> TiedValues(size_t n, int distinct, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<T> values(n);
  // distinct must be at least 1, as the remainder by 0 is undefined.
  for (T& v : values) v = static_cast<T>(engine() % static_cast<uint64_t>(distinct));
  return values;
}

// The template bodies are visible only in this source, so another element type needs its own line
// here to link.
template std::vector<float> UniformValues<float>(size_t, uint64_t);
template std::vector<double> UniformValues<double>(size_t, uint64_t);
template std::vector<float> WideLogUniformValues<float>(size_t, uint64_t);
template std::vector<double> WideLogUniformValues<double>(size_t, uint64_t);
template std::vector<float> ExtremeValues<float>(size_t, uint64_t);
template std::vector<double> ExtremeValues<double>(size_t, uint64_t);
template std::vector<float> TiedValues<float>(size_t, int, uint64_t);
template std::vector<double> TiedValues<double>(size_t, int, uint64_t);

}  // namespace qe_test
