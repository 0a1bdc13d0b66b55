// Test access to the private members of the empirical Bayesian model for the
// tests of its object, build and tasks, and small data sets for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/build/ebk_build_key.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/subregion_keys.h"
#include "runtime/load_constants.h"
#include "support/idw_reference.h"

namespace qe_ns {

struct EbkCoreTestTag {};

template <>
struct EbkModelAccess<EbkCoreTestTag> {
  template <class M>
  static uint32_t Cap(const M& model, unsigned count, bool build) {
    return model.GetMaxThreadsInternal(count, build);
  }
  template <class M>
  static double InverseSquare(double t, double a, double b, double c) {
    return M::InverseSquareFunction(t, a, b, c);
  }
  template <class M>
  static void SetData(M& model, typename M::Storage* data) {
    model.m_pData = data;
  }
  template <class M>
  static typename M::Subsets& Subsets(M& model) {
    return *model.m_Subsets;
  }
  template <class M>
  static ThreadFileStorage& Bins(M& model) {
    return *model.m_BinTableStorage;
  }
  template <class M>
  static ThreadFileStorage& Whitening(M& model) {
    return *model.m_WhiteningStorage;
  }
  template <class M>
  static ThreadFileStorage& Models(M& model) {
    return *model.m_ModelStorage;
  }
  template <class M>
  static int32_t& TermCount(M& model) {
    return model.m_nExplanatoryCount;
  }
  template <class M>
  static const double (&Box(const M& model))[2][2] {
    return model.m_OriginalDataBox;
  }
  template <class M>
  static double MaxExtent(const M& model) {
    return model.m_dMaxSubsetExtent;
  }
  template <class M>
  static bool RequireProjection(const M& model) {
    return model.RequireProjection();
  }
  template <class M>
  static bool RequireSubsetLimit(const M& model) {
    return model.IsRequireSubsetLimit();
  }
  template <class M>
  static int ExplanatoryMode(const M& model) {
    return model.GetExplanatoryVariablesMode();
  }
  // The state name of a build of the model on data, assembled from its
  // settings and the counts of a subset division as Build assembles it (the
  // division is built, or loaded, on a builder of the test's own).
  template <class M>
  static std::wstring BuildName(const M& model, typename M::Storage& data) {
    const volatile int32_t noCancel = 0;
    typename M::Subsets subsets;
    EXPECT_EQ(subsets.Build(&data, model.m_nSubsetSize, noCancel, nullptr, model.m_dOverlapFactor), 0);
    uint8_t table[16];
    EXPECT_EQ(data.QueryMD5(table, true), 0);
    EbkBuildKey key;
    key.prior = UsePriorDistribution();
    key.transformation = model.m_nTransformation;
    key.kind = model.m_nSemivariogramKind;
    key.explanatory = model.m_bExplanatoryVariables;
    key.trendOrder = model.m_nTrendOrder;
    key.subsetSize = subsets.SubsetSize();
    if constexpr (M::kGeodesic) {
      key.coreSize = subsets.CoreSize();
      for (int i = 0; i < 3; ++i) key.geodesic[i] = model.m_dGeodesicParams[2 * i];
    } else {
      key.threeWay = subsets.ThreeWaySplits();
      key.twoWay = subsets.TwoWaySplits();
    }
    key.simulations = model.m_nSimulations;
    StreamSaverKeeper keeper;
    AddEbkBuildKey(keeper, table, key, M::kGeodesic);
    std::wstring name;
    EXPECT_EQ(KeyStateName(name, keeper, L"-e2"), 0);
    return name;
  }
};

}  // namespace qe_ns

namespace qe_test {

using EbkAccess = qe_ns::EbkModelAccess<qe_ns::EbkCoreTestTag>;

// A planar data set of n points of a smooth field on [0, 100)², its node
// tree built.
struct EbkPlanarData {
  qe_ns::DataStorage2D storage{true};
  explicit EbkPlanarData(const std::vector<IdwPoint>& points) {
    EXPECT_TRUE(LoadPoints<2>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
  }
  EbkPlanarData(size_t n, uint64_t seed) : EbkPlanarData(SmoothFieldPoints(n, 100.0, 0.5, seed)) {}
};

}  // namespace qe_test
