// The key of an empirical Bayesian build: the literal items a
// StreamSaverKeeper holds for one build, whose MD5 names the computation
// mutex and the saved state ("qe" + 32 hex digits + "-e2"). It holds the
// table digest, the prior-distribution flag, the fitting settings and the
// counts the subset builder derived; on the sphere also the radius, the
// squared axis ratio and the angular scale, which the subset test and the
// extent limit read, so that other values never load a stale build.
#pragma once

#include <cstdint>
#include <limits>

#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

struct EbkBuildKey {
  bool prior = false;
  int32_t transformation = 0;
  int32_t kind = 0;
  bool explanatory = false;
  int32_t trendOrder = 0;
  uint32_t subsetSize = 0;
  int32_t threeWay = 0;  // planar
  int32_t twoWay = 0;    // planar
  int64_t coreSize = 0;  // geodesic
  uint32_t simulations = 0;
  // Geodesic parameters 0, 2 and 4.
  double geodesic[3] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::quiet_NaN()};
};

// "EmpiricalBayesianKriging::Build" with its zero (32 bytes), the bytes 109,
// 33, 0, the prior flag, 1, the table digest, int32 transformation, int32
// kind, the explanatory byte, int32 trend order, int32 subset size, then
// int32 three-way and two-way splits (planar) or the int64 core size
// (geodesic), int32 simulations and, geodesic only, the three doubles.
void AddEbkBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const EbkBuildKey& key, bool geodesic);

}  // namespace qe_ns
