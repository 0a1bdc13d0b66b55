// The plain-array selection: the k-th smallest equals a full sort's, with
// many copies of one value, all values equal, and sizes around the point
// where the rounds give way to sorting or begin with a sampled band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "models/ebk/build/subregion_key_select.h"

namespace {

TEST(SubregionKeySelect, EqualsTheFullSort) {
  struct Case {
    int64_t n;
    int distinct;  // values drawn from this many; 0 for continuous values
  };
  const Case cases[] = {{1, 0},    {2, 0},    {31, 0},   {32, 0}, {33, 0},    {100, 3},
                        {1000, 0}, {1000, 1}, {4097, 2}, {5000, 0}, {20000, 50},
                        {40000, 0}, {40000, 1}, {70000, 4}};
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", distinct " << c.distinct);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, std::max(c.distinct - 1, 0));
    std::vector<double> values(static_cast<size_t>(c.n));
    for (double& v : values) v = c.distinct == 0 ? u(rng) : 0.25 * pick(rng);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const int64_t k : {int64_t{0}, c.n / 3, c.n / 2, c.n - 1}) {
      std::vector<double> work(3 * values.size());
      std::copy(values.begin(), values.end(), work.begin());
      const int64_t n = c.n;
      EXPECT_EQ(qe_ns::SelectKey(work.data(), work.data() + n, work.data() + 2 * n, n, k),
                sorted[static_cast<size_t>(k)])
          << "k " << k;
    }
  }
}

}  // namespace
