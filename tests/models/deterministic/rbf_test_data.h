// A configured radial basis function model for the tests: a host array of
// valued points, a sector search over it (the k nearest, one sector), and
// the model initialised with kernel, kappa, data and finder.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/rbf.h"
#include "qeengine/search_neighbours_2d.h"
#include "support/value_point_array_2d.h"

namespace rbf_test {

// n points uniform in [0, side)^2 with a smooth surface plus noise.
inline std::vector<qe_test::ValuePoint> SurfacePoints(size_t n, uint64_t seed, double side = 100.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, side);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<qe_test::ValuePoint> points;
  for (size_t i = 0; i < n; ++i) {
    const double x = u(rng), y = u(rng);
    points.push_back({x, y, 3.0 * std::sin(x / 17.0) + 2.0 * std::cos(y / 23.0) + 0.02 * x + noise(rng)});
  }
  return points;
}

inline NeighboursSearchParam Nearest(int k, int sectorType = 0) {
  NeighboursSearchParam p;
  p.a = p.b = 1.0;
  p.minNeighbours = p.maxNeighbours = k;
  p.sectorType = sectorType;
  p.searchMode = 0;
  return p;
}

struct Fixture {
  explicit Fixture(std::vector<qe_test::ValuePoint> points, int kernelType = kRbfMultiquadric, double kappa = 5.0,
                   int k = 16, bool taper = false)
      : data(std::move(points)), finder(taper) {
    finder.SetDataSet(&data, 0.0);
    finder.Init();
    NeighboursSearchParam search = Nearest(k);
    finder.SetParam(&search);
    RbfParams p;
    p.flags = kRbfKernelType | kRbfKappa | kRbfData | kRbfFinder;
    p.kernelType = kernelType;
    p.kappa = kappa;
    p.data = &data;
    p.finder = &finder;
    initCode = model.init(&p);
  }
  qe_test::ValuePointArray2d data;
  SearchNeighbours2D finder;
  Rbf model;
  int initCode = -1;
};

}  // namespace rbf_test
