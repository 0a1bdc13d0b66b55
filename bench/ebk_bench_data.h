// The data set and settings of the EBK benchmarks: n points on the unit
// square with a smooth surface plus noise, and the host's settings, so that
// the timing and the digest programs build the same models.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/neighbour_finder_param.h"

namespace bench_ebk {

inline std::unique_ptr<qe_ns::DataStorage2D> MakeData(int64_t n, uint64_t seed) {
  using Field = share_ns::FieldStorageBase;
  auto storage = std::make_unique<qe_ns::DataStorage2D>();
  const Field::eFieldID fields[] = {Field::kSourceId, Field::kValue};
  if (!storage->Init(2, fields, nullptr) || !storage->SetnRecords(n, true)) return nullptr;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  {
    qe_ns::DataStorage2D::WriteRun run(*storage);
    for (int64_t i = 0; i < n; ++i) {
      const double xy[2] = {unit(rng), unit(rng)};
      const double value = 10.0 + std::sin(9.0 * xy[0]) + std::cos(7.0 * xy[1]) + noise(rng);
      const int32_t id = static_cast<int32_t>(i + 1);
      if (!storage->SetCoordinates(i, xy, 0) || !storage->SetField(i, Field::kSourceId, &id, 0) ||
          !storage->SetField(i, Field::kValue, &value, 0)) {
        return nullptr;
      }
    }
  }
  if (!storage->BuildNodes(nullptr)) return nullptr;
  return storage;
}

// Subsets of 100, 100 simulations, the 16 nearest points; power
// semivariograms (kind 2) with neither transformation nor trend unless told.
inline void Configure(qe_ns::EmpiricalBayesianKriging_2D& model, int32_t kind = 2, int32_t transformation = 0,
                      int32_t order = 0) {
  model.m_nSemivariogramKind = kind;
  model.m_nTransformation = transformation;
  model.m_nTrendOrder = order;
  model.m_nSubsetSize = 100;
  model.m_nSimulations = 100;
  NeighboursSearchParam search;
  search.a = search.b = 2.0;
  search.angle = 0.0;
  search.maxNeighbours = 16;
  search.minNeighbours = 16;
  search.sectorType = 0;
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search);
}

// Predicts a side x side grid over the unit square (cell centres, row by
// row into `grid`) on `threads` threads, one status each, of the output
// type the model is set to. 0 or the first failure code.
inline int PredictGrid(qe_ns::EmpiricalBayesianKriging_2D& model, uint32_t threads, int side, double* grid) {
  // Threads take runs of cells in row order rather than whole rows: a row of
  // the 100-cell grid costs ≈35 ms, so with 100 rows on 15 threads most
  // threads idled through the last round.
  constexpr int kRun = 20;
  const int cells = side * side;
  std::atomic<int> failure{0};
  std::atomic<int> nextRun{0};
  std::vector<std::thread> pool;
  for (uint32_t t = 0; t < threads; ++t) {
    pool.emplace_back([&]() {
      std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
      if (status == nullptr) {
        failure.store(2);
        return;
      }
      for (int first; (first = nextRun.fetch_add(kRun)) < cells;) {
        for (int cell = first; cell < std::min(first + kRun, cells); ++cell) {
          const int row = cell / side;
          const int column = cell % side;
          const double at[2] = {(column + 0.5) / side, (row + 0.5) / side};
          int code = 0;
          grid[cell] = model.InPointFunc(status.get(), at, code, false);
          if (code != 0) failure.store(code);
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return failure.load();
}

}  // namespace bench_ebk
