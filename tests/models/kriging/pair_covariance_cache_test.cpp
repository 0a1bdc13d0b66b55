// The pair cache's matching of a neighbourhood's data with the last one's:
// a datum is found at the first position of the last neighbourhood holding
// the same data set, variable, record and coordinates (compared as numbers),
// or not at all.
#include "models/kriging/pair_covariance_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qe_ns::KrigingDatum;
using qe_ns::PairCovarianceCache;

KrigingDatum Datum(int64_t record, int32_t variable, int32_t dataSet, double x, double y) {
  KrigingDatum d;
  d.record = record;
  d.variable = variable;
  d.dataSet = dataSet;
  d.x = x;
  d.y = y;
  return d;
}

// The first position in `last` of d's key, or -1.
int32_t Expected(const std::vector<KrigingDatum>& last, const KrigingDatum& d) {
  for (size_t p = 0; p < last.size(); ++p) {
    const KrigingDatum& e = last[p];
    if (e.record == d.record && e.variable == d.variable && e.dataSet == d.dataSet && e.x == d.x && e.y == d.y) {
      return static_cast<int32_t>(p);
    }
  }
  return -1;
}

// Random data of `count` records; with `shared`, each record is also held by
// a second variable and a second data set (at the same place).
std::vector<KrigingDatum> Records(std::mt19937_64& rng, size_t count, bool shared) {
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<KrigingDatum> data;
  for (size_t r = 0; r < count; ++r) {
    const double x = u(rng);
    const double y = u(rng);
    data.push_back(Datum(static_cast<int64_t>(r) * 7919, 0, 0, x, y));
    if (shared) {
      data.push_back(Datum(static_cast<int64_t>(r) * 7919, 1, 0, x, y));
      data.push_back(Datum(static_cast<int64_t>(r) * 7919, 0, 1, x, y));
    }
  }
  return data;
}

// Walks of neighbourhoods drawn from a pool (each the last one with a few
// data replaced and the order shuffled, or drawn afresh): every position
// equals the brute-force search, at sizes on both sides of 64 and up to the
// limit, with records shared between variables and data sets.
TEST(PairCovarianceCacheTest, FindsTheFirstDatumWithTheSameKey) {
  struct Case {
    const char* name;
    size_t poolRecords;
    bool shared;
    uint32_t size;
  };
  const Case cases[] = {
      {"16 of one variable", 200, false, 16},   {"3 of one variable", 50, false, 3},
      {"63 of one variable", 300, false, 63},   {"64 of one variable", 300, false, 64},
      {"65 of one variable", 300, false, 65},   {"200 of one variable", 400, false, 200},
      {"256 of one variable", 400, false, 256}, {"16, records shared", 60, true, 16},
      {"90, records shared", 100, true, 90},    {"256, records shared", 200, true, 256},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(2027 + c.size);
    const auto pool = Records(rng, c.poolRecords, c.shared);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    PairCovarianceCache cache;
    std::vector<KrigingDatum> last;
    std::vector<KrigingDatum> data;
    int found = 0;
    for (int step = 0; step < 40; ++step) {
      if (step % 10 == 0) {
        data.clear();
        for (uint32_t i = 0; i < c.size; ++i) data.push_back(pool[pick(rng)]);
      } else {
        for (int k = 0; k < 2; ++k) data[pick(rng) % data.size()] = pool[pick(rng)];
        std::shuffle(data.begin(), data.end(), rng);
      }
      ASSERT_TRUE(cache.Begin(5, data.data(), static_cast<uint32_t>(data.size()))) << c.name;
      for (uint32_t i = 0; i < data.size(); ++i) {
        const int32_t expected = step == 0 ? -1 : Expected(last, data[i]);
        ASSERT_EQ(cache.Previous(i), expected) << c.name << ", step " << step << ", datum " << i;
        found += expected >= 0;
      }
      cache.Finish();
      last = data;
    }
    EXPECT_GT(found, 0) << c.name;
  }
}

// Keys that differ in one field only, repeated keys, signed zeros and NaN
// coordinates, at sizes on both sides of 64.
TEST(PairCovarianceCacheTest, TellsKeysApartByEveryField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (uint32_t filler : {0u, 70u, 130u}) {
    std::vector<KrigingDatum> last;
    for (uint32_t f = 0; f < filler; ++f) last.push_back(Datum(1000 + f, 0, 0, f, f));
    last.push_back(Datum(5, 0, 0, 1.0, 2.0));   // filler + 0
    last.push_back(Datum(5, 1, 0, 1.0, 2.0));   // + 1: another variable
    last.push_back(Datum(5, 0, 1, 1.0, 2.0));   // + 2: another data set
    last.push_back(Datum(5, 0, 0, 1.0, 2.0));   // + 3: a repeat of + 0
    last.push_back(Datum(6, 0, 0, 0.0, -0.0));  // + 4
    last.push_back(Datum(7, 0, 0, nan, 3.0));   // + 5: never found
    const std::vector<KrigingDatum> next = {
        Datum(5, 0, 1, 1.0, 2.0), Datum(5, 1, 0, 1.0, 2.0),  Datum(5, 0, 0, 1.0, 2.0),
        Datum(6, 0, 0, -0.0, 0.0), Datum(7, 0, 0, nan, 3.0), Datum(5, 0, 0, 1.0, 2.0 + 1e-12),
        Datum(5, 2, 0, 1.0, 2.0), Datum(8, 0, 0, 1.0, 2.0),   Datum(1000, 0, 0, 0.0, 0.0),
    };
    const int32_t base = static_cast<int32_t>(filler);
    const int32_t expected[] = {base + 2, base + 1, base + 0, base + 4, -1, -1, -1, -1, filler > 0 ? 0 : -1};
    PairCovarianceCache cache;
    ASSERT_TRUE(cache.Begin(9, last.data(), static_cast<uint32_t>(last.size())));
    cache.Finish();
    ASSERT_TRUE(cache.Begin(9, next.data(), static_cast<uint32_t>(next.size())));
    for (uint32_t i = 0; i < next.size(); ++i) {
      EXPECT_EQ(cache.Previous(i), expected[i]) << "filler " << filler << ", datum " << i;
    }
    cache.Finish();
    // A new model generation forgets the last neighbourhood.
    ASSERT_TRUE(cache.Begin(10, next.data(), static_cast<uint32_t>(next.size())));
    for (uint32_t i = 0; i < next.size(); ++i) EXPECT_EQ(cache.Previous(i), -1) << "filler " << filler;
  }
}

}  // namespace
