// The merge of subset models around a location: subset weights from the
// neighbours' weights, mixture components from the landed fit's records,
// merged bin tables against the subsets' own, the weight limit, the point
// factors handed to the prediction, the whitening cache and the soft
// failures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/data_storage_geodesic_construct_subregions.h"
#include "models/ebk/build/ebk_merge.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "models/ebk/fit/variogram_kind.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "runtime/load_constants.h"
#include "runtime/result_codes.h"
#include "support/ebk_subset.h"
#include "support/geodesic_oracle.h"
#include "support/idw_reference.h"
#include "support/list_neighbour_finder.h"
#include "support/matrix_values.h"

namespace {

using Planar = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using Source = qe_ns::EbkMergeSource<qe_ns::DataStorage2D, SubregionPoint>;
using State = qe_ns::EbkPlanar::Status;
// Stays zero, so the division builds that take it as their cancel flag run to the end.
const volatile int32_t kNoCancel = 0;

// A smooth field plus noise on [0, 100)², fixed by the seed.
std::vector<qe_test::IdwPoint> FieldPoints(size_t n, uint64_t seed) {
  // One generator serves all the draws, and a point takes its x, y and noise before the next point
  // starts. Changing that order, or adding a draw, changes the whole data set of a seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> g(0.0, 0.3);
  std::vector<qe_test::IdwPoint> points(n);
  for (size_t i = 0; i < n; ++i) {
    qe_test::IdwPoint& p = points[i];
    // A braced list is evaluated left to right, so x is drawn before y.
    p.xyz = {u(rng), u(rng), 0.0};
    // Over the square the sine's argument runs from 0 to about 5.9 and the cosine's from 0 to
    // about 4.3, less than one period each, so the noise is the short-scale part of the values.
    p.value = std::sin(p.xyz[0] / 17.0) + std::cos(p.xyz[1] / 23.0) + g(rng);
    p.sourceId = static_cast<int32_t>(i);
  }
  return points;
}

// A planar data set, its division and the three spill stores filled by the
// landed subset fit (constant mean, no transformation), as a build leaves
// them.
struct FittedModel {
  // The order matters: the nodes need loaded points, the division needs the built storage, and the
  // stores are sized by the division's count before a subset is fitted into them. A constructor
  // cannot use ASSERT, so a failed step is recorded and the next one still runs.
  FittedModel(size_t n, uint32_t subsetSize, uint32_t simulations, uint64_t seed) {
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, FieldPoints(n, seed), false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    EXPECT_EQ(division.Build(&storage, subsetSize, kNoCancel, nullptr, 1.0), 0);
    // The three stores share one key, the subset index from 0 to count - 1.
    const int64_t count = division.SubregionCount();
    EXPECT_EQ(bins.Init(count), 0);
    EXPECT_EQ(whitening.Init(count), 0);
    EXPECT_EQ(models.Init(count), 0);
    for (int64_t s = 0; s < count; ++s) FitSubset(s, simulations);
    // The semi-axes of 1000 exceed the square's diagonal of about 141, so the cap of 24 neighbours
    // decides the selection, not the distance.
    NeighboursSearchParam p;
    p.a = p.b = 1000.0;
    p.maxNeighbours = 24;
    finder.SetParam(&p);
    finder.SetDataStorage(&storage);
  }

  // Runs the real fit on one subset's members and writes its models and bin table under key s. A
  // failed ASSERT leaves this function alone; the constructor's loop goes on with the next subset.
  void FitSubset(int64_t s, uint32_t simulations) {
    // Sized before loading, because the records are written through a bare pointer.
    std::vector<SubregionPoint> members(static_cast<size_t>(division.GetMemberCount(s)));
    division.LoadSubregionRecords(members.data(), s);
    qe_test::SubsetPoints points;
    for (const SubregionPoint& m : members) {
      points.x.push_back(m.x);
      points.y.push_back(m.y);
      points.values.push_back(m.value);
    }
    qe_test::EbkSubset subset(build.Slot(), points, 1);
    qe_ns::EbkSubregionModels<float> fitted(build.Slot(), false, qe_ns::kTransformNone);
    qe_ns::LogBinTable table;
    const int32_t flag = 0;
    ASSERT_EQ(qe_ns::EbkFitSubregion(fitted, table, simulations, simulations, subset.Data(), subset.Whitening(),
                                     qe_ns::kTransformNone, build.Slot(), &flag, 1.0,
                                     qe_ns::EbkVariogramKind<float>::Make(6, std::numeric_limits<float>::quiet_NaN(),
                                                                          0.5f)),
              0);
    // The fit works in float while the merge reads models in double, so the summaries are copied
    // field by field into a double record before they are stored.
    qe_ns::EbkSubregionModels<double> record(build.Slot(), false, qe_ns::kTransformNone);
    for (const auto& m : fitted.summaries) {
      record.summaries.push_back({m.weight, m.nugget, m.partialSill, m.parameterA, m.parameterB});
    }
    ASSERT_EQ(models.SwapSubregionModel(record, s, qe_ns::kStreamWrite, build.Slot()), 0);
    ASSERT_EQ(bins.SwapLogBinTable(table, s, qe_ns::kStreamWrite, build.Slot()), 0);
    // A copy in memory gives the tests the expected parameters without reading the models store
    // that the merge itself reads.
    ownSummaries[s] = record.summaries;
  }

  // A whitening state of the linear trend per subset, told apart by its
  // scale.
  void StoreWhitening() {
    // Subset 0 gets scale 1, subset 3 gets scale 4: a state found in a merge can be traced back to
    // its key.
    for (int64_t s = 0; s < division.SubregionCount(); ++s) {
      qe_ns::WhiteningState<double> w(build.Slot(), qe_ns::DataGridAdapterFor<double>(3, 2));
      w.Reset();
      w.scale = 1.0 + static_cast<double>(s);
      ASSERT_EQ(whitening.SwapWhitening(w, s, qe_ns::kStreamWrite, build.Slot()), 0);
    }
  }

  // The result holds plain pointers into this fixture, so it must not outlive it. Passing f
  // replaces the planar finder by a list of chosen neighbours and weights. Settings not assigned
  // here, such as minWeightSum and explanatoryVariables, keep their defaults until a test changes
  // them.
  Source MergeSource(NeighbourFinderParam* f = nullptr) {
    Source source;
    source.data = &storage;
    source.finder = f != nullptr ? f : &finder;
    source.subsets = &division;
    source.binTables = &bins;
    source.whitening = &whitening;
    source.models = &models;
    source.adapter = qe_ns::DataGridAdapterFor<double>(1, 2);
    source.kind = 6;
    return source;
  }

  // A subset's own bin table as the spill holds it.
  std::vector<qe_ns::LogBin> OwnBins(int64_t s, qe_ns::ContextSlot& slot) {
    qe_ns::LogBinTable t;
    EXPECT_EQ(bins.SwapLogBinTable(t, s, qe_ns::kStreamRead, slot), 0);
    // The pointer carries no length; the shared bin range gives it. The bins are copied out
    // because the table ends with this function.
    return std::vector<qe_ns::LogBin>(t.bins, t.bins + qe_ns::LogBinRange::Instance().binCount);
  }

  // Declared first and so destroyed last, after the division and the finder that were given its
  // address.
  qe_ns::DataStorage2D storage{true};
  Planar division;
  qe_ns::ThreadFileStorage bins;
  qe_ns::ThreadFileStorage whitening;
  qe_ns::ThreadFileStorage models;
  DataStorageNeighborFinder2D finder;
  qe_ns::ContextSlotHolder build;
  std::map<int64_t, std::vector<qe_ns::EbkModelSummary<double>>> ownSummaries;
};

// The long-lived side of a merge: the status, its data base and the finder's status. Repeated
// calls on one Merger reuse them, which is how the tests see what a second merge keeps, replaces
// or drops; a fresh Merger starts without that history.
struct Merger {
  // The finder's status is made by f and deleted here. A source passed to Merge should therefore
  // name the same finder f.
  explicit Merger(NeighbourFinderParam& f) : finderStatus(f.CreateNeighborFinderStatus()) {}
  ~Merger() { delete finderStatus; }
  // Returns the merge's code unchanged, so that tests can check soft failures as well as 0. The
  // default of -1 for excluded is what all the tests here use.
  int Merge(const Source& source, double x, double y, bool bins, int64_t excluded = -1) {
    const double location[2] = {x, y};
    return qe_ns::MergeSubsetModels(source, location, data, excluded, state, state.Slot(), finderStatus, bins);
  }
  sb_ns::BaseClassStatus* finderStatus;
  qe_ns::EBK_DataBase<double> data;
  State state;
};

// The subset weights of the neighbours: each neighbour's weight spread
// evenly over the subsets listing its record, normalised by the weight sum.
std::map<int64_t, double> ExpectedSubsetWeights(const Planar& division, const std::vector<int64_t>& ids,
                                                const std::vector<double>& w) {
  // For example, a neighbour of weight 1 listed by subsets A and B and one of weight 0.5 listed by
  // B alone give A 0.5, B 0.5 + 0.5 = 1 and a total of 1.5, hence weights 1/3 and 2/3. Long double
  // keeps the reference's own rounding below the tests' tolerances where that type is wider than
  // double.
  std::map<int64_t, long double> sums;
  long double total = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<int64_t> subsets(division.RecordSubregionsBegin(ids[i]), division.RecordSubregionsEnd(ids[i]));
    for (int64_t s : subsets) sums[s] += w[i] / static_cast<long double>(subsets.empty() ? 1 : subsets.size());
    // Added once per neighbour, outside the loop over subsets. A record listed by no subset would
    // still count here, and the subset weights would then sum to less than 1.
    total += w[i];
  }
  std::map<int64_t, double> out;
  for (const auto& [s, v] : sums) out[s] = static_cast<double>(v / total);
  return out;
}

// Forty points with a subset size of 100 make a single subset, which removes the averaging:
// whatever the merge returns must equal that subset's stored values.
TEST(EbkMerge, OneSubsetMergedTableIsItsOwn) {
  FittedModel model(40, 100, 6, 11);
  ASSERT_EQ(model.division.SubregionCount(), 1);
  Merger m(model.finder);
  ASSERT_EQ(m.Merge(model.MergeSource(), 50.0, 50.0, true), 0);
  ASSERT_EQ(m.state.subsetWeights.size(), 1u);
  // Exact, because the sum of the neighbour weights is divided by itself.
  EXPECT_EQ(m.state.subsetWeights.begin()->value, 1.0);
  // The only subset weighs 1: the merged table is the subset's, bit for bit.
  const std::vector<qe_ns::LogBin> own = model.OwnBins(0, m.state.Slot());
  ASSERT_NE(m.state.mergedBins, nullptr);
  // Mismatches are counted, so a wrong table gives one failure instead of one per bin.
  size_t differing = 0;
  for (size_t k = 0; k < own.size(); ++k) {
    differing += m.state.mergedBins->bins[k].sum != own[k].sum || m.state.mergedBins->bins[k].weight != own[k].weight;
  }
  EXPECT_EQ(differing, 0u);
  // One component per model, its parameters and normalised weight.
  const auto& summaries = model.ownSummaries[0];
  ASSERT_EQ(m.state.components.size(), summaries.size());
  // The stored model weights need not sum to 1, so the expected component weight is the stored one
  // over this total.
  double total = 0.0;
  for (const auto& s : summaries) total += s.weight;
  for (size_t j = 0; j < summaries.size(); ++j) {
    const qe_ns::EbkMergedModel& c = m.state.components[j];
    // The index is the model's position in its subset's stored set. It equals j here because no
    // model was dropped as negligible.
    EXPECT_EQ(c.drawIndex, j);
    EXPECT_NEAR(c.weight, summaries[j].weight / total, 1e-15);
    EXPECT_EQ(c.nugget, summaries[j].nugget);
    EXPECT_EQ(c.partialSill, summaries[j].partialSill);
    EXPECT_EQ(c.parameterA, summaries[j].parameterA);
    EXPECT_EQ(c.parameterB, summaries[j].parameterB);
    // The source leaves explanatoryVariables at its default, so no trend state is attached and no
    // coefficients are made.
    EXPECT_EQ(c.terms, nullptr);
    EXPECT_TRUE(c.coefficients.Empty());
    // A NaN first knot is how a component shows that it has no transformation curve.
    EXPECT_TRUE(std::isnan(c.curve.knotX[0]));
  }
  EXPECT_EQ(m.state.mergedSpread, model.division.GetSpread(0));
  EXPECT_EQ(m.state.mergedMinimum, model.division.GetMinValue(0));
  EXPECT_EQ(m.state.mergedMaximum, model.division.GetMaxValue(0));
  // Neighbours in the data base: the finder's 24, untapered, so no factors.
  EXPECT_EQ(m.state.neighbourIds.size(), 24u);
  EXPECT_EQ(m.data.coordinates.Matrix<double>().Rows(), 24u);
  EXPECT_EQ(m.data.coordinates.Matrix<double>().Cols(), 2u);
  EXPECT_TRUE(m.data.pointVectorC.Empty());
  EXPECT_TRUE(m.data.varianceFactors.Empty());
  for (size_t i = 0; i < m.state.neighbourIds.size(); ++i) {
    // Row i of the data base must belong to neighbour i of the status, so coordinates and value
    // are fetched again by that id.
    double xy[2];
    double v = 0.0;
    ASSERT_TRUE(model.storage.GetCoordinates(m.state.neighbourIds[i], xy, 0));
    ASSERT_TRUE(model.storage.GetFieldValue<1>(m.state.neighbourIds[i], &v, 0));
    EXPECT_EQ(m.data.coordinates.Matrix<double>()[i][0], xy[0]);
    EXPECT_EQ(m.data.coordinates.Matrix<double>()[i][1], xy[1]);
    EXPECT_EQ(m.data.values.Vector<double>()[i], v);
  }
  // Without bins the table goes.
  ASSERT_EQ(m.Merge(model.MergeSource(), 50.0, 50.0, false), 0);
  // The table made by the first merge on this status must not linger when the next merge asks for
  // none.
  EXPECT_EQ(m.state.mergedBins, nullptr);
}

// Compares the merge with a reference summed here from the subsets' own tables. The three
// locations share one Merger, so weights, bins or components left over from the previous location
// would show as well.
TEST(EbkMerge, MergedLagClassesAreSubsetWeightedSums) {
  FittedModel model(240, 40, 4, 12);
  ASSERT_GT(model.division.SubregionCount(), 3);
  Merger m(model.finder);
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{50.0, 50.0}, {12.0, 80.0}, {90.0, 5.0}}) {
    SCOPED_TRACE(x);
    ASSERT_EQ(m.Merge(model.MergeSource(), x, y, true), 0);
    // The planar finder does not taper, so every neighbour counts 1. The ids are taken from the
    // status: this checks how weights are spread over the subsets, not which neighbours were
    // chosen.
    const std::map<int64_t, double> expected =
        ExpectedSubsetWeights(model.division, m.state.neighbourIds, std::vector<double>(m.state.neighbourIds.size(), 1.0));
    ASSERT_EQ(m.state.subsetWeights.size(), expected.size());
    // With a single subset the weighted sums below would prove nothing about the weighting.
    ASSERT_GT(expected.size(), 1u);
    double weightSum = 0.0;
    // The spread is averaged with the subset weights, while the minimum and maximum are the plain
    // extremes over the contributing subsets.
    double spread = 0.0;
    double lo = INFINITY;
    double hi = -INFINITY;
    for (const auto& e : m.state.subsetWeights) {
      ASSERT_EQ(expected.count(e.key), 1u);
      EXPECT_NEAR(e.value, expected.at(e.key), 1e-15);
      weightSum += e.value;
      spread += e.value * model.division.GetSpread(e.key);
      lo = std::min(lo, model.division.GetMinValue(e.key));
      hi = std::max(hi, model.division.GetMaxValue(e.key));
    }
    EXPECT_NEAR(weightSum, 1.0, 1e-15);
    // Exact equality relies on the sum above running in the order of subsetWeights; adding in
    // another order could round differently.
    EXPECT_EQ(m.state.mergedSpread, spread);
    EXPECT_EQ(m.state.mergedMinimum, lo);
    EXPECT_EQ(m.state.mergedMaximum, hi);

    // Bins and lag classes: the subset-weighted sums of the subsets' own.
    const uint32_t binCount = qe_ns::LogBinRange::Instance().binCount;
    std::vector<long double> sum(binCount, 0.0L);
    std::vector<long double> weight(binCount, 0.0L);
    qe_ns::LagClass expectedClasses[qe_ns::kLagClassCount] = {};
    // Both sides must be classed with the same lag limit. Classing is linear in the bins, so
    // weighting the subsets' classes has to give the classes of the weighted bins.
    const double maxLag = 60.0;
    size_t components = 0;
    for (const auto& e : m.state.subsetWeights) {
      const std::vector<qe_ns::LogBin> own = model.OwnBins(e.key, m.state.Slot());
      for (uint32_t k = 0; k < binCount; ++k) {
        sum[k] += e.value * static_cast<long double>(own[k].sum);
        weight[k] += e.value * static_cast<long double>(own[k].weight);
      }
      // The copied bins go back into a table, since the classing is a method of the table.
      qe_ns::LogBinTable t;
      t.bins = new qe_ns::LogBin[binCount];
      std::copy(own.begin(), own.end(), t.bins);
      qe_ns::LagClass classes[qe_ns::kLagClassCount];
      t.ToLagClasses(classes, maxLag);
      for (int c = 0; c < qe_ns::kLagClassCount; ++c) {
        expectedClasses[c].sum += e.value * classes[c].sum;
        expectedClasses[c].weight += e.value * classes[c].weight;
      }
      // A model becomes a component when subset weight times model weight exceeds DBL_EPSILON,
      // about 2.2e-16. The comparison adds 1 or 0 to the count.
      for (const auto& s : model.ownSummaries[e.key]) components += e.value * s.weight > DBL_EPSILON;
    }
    for (uint32_t k = 0; k < binCount; ++k) {
      // The tolerance is absolute for small sums and relative for large ones: 1e-13 for an empty
      // bin, about 1e-9 for a sum of 10000.
      ASSERT_NEAR(m.state.mergedBins->bins[k].sum, static_cast<double>(sum[k]), 1e-13 * (1.0 + std::fabs(sum[k])));
      ASSERT_NEAR(m.state.mergedBins->bins[k].weight, static_cast<double>(weight[k]), 1e-13 * (1.0 + weight[k]));
    }
    qe_ns::LagClass merged[qe_ns::kLagClassCount];
    m.state.mergedBins->ToLagClasses(merged, maxLag);
    for (int c = 0; c < qe_ns::kLagClassCount; ++c) {
      // Wider than the tolerance of the bins, because a class gathers the rounding of the bins
      // added into it.
      EXPECT_NEAR(merged[c].sum, expectedClasses[c].sum, 1e-11 * (1.0 + std::fabs(expectedClasses[c].sum)));
      EXPECT_NEAR(merged[c].weight, expectedClasses[c].weight, 1e-11 * (1.0 + expectedClasses[c].weight));
    }
    // Keeps the comparison from passing on classes that are all empty.
    EXPECT_GT(merged[3].weight, 0.0);

    ASSERT_EQ(m.state.components.size(), components);
    double componentSum = 0.0;
    for (const auto& c : m.state.components) componentSum += c.weight;
    EXPECT_NEAR(componentSum, 1.0, 1e-14);
  }
}

// One neighbour of the given weight (record 0).
struct OneNeighbour {
  // The finder returns this list whatever the location, so the weight sum of the merge is exactly
  // the given weight.
  explicit OneNeighbour(double weight) { finder.neighbours = {{0, 1.0, weight}}; }
  qe_test::ListNeighbourFinder finder;
};

// The cases pin the default limit and its strictness: a sum of 0.05 gives 7 and 0.0500001 passes.
// A new Merger per case keeps one outcome from colouring the next.
TEST(EbkMerge, WeightSumMustExceedTheLimit) {
  FittedModel model(40, 100, 3, 13);
  struct Case {
    double weight;
    int code;
  };
  for (const Case c : {Case{0.05, 7}, Case{0.0500001, 0}, Case{0.0, 7}, Case{0.5, 0}, Case{1.0, 0}}) {
    SCOPED_TRACE(c.weight);
    OneNeighbour one(c.weight);
    Merger m(one.finder);
    EXPECT_EQ(m.Merge(model.MergeSource(&one.finder), 1.0, 1.0, false), c.code);
    // The weight travels as the point factor, never as a variance factor.
    EXPECT_TRUE(m.data.varianceFactors.Empty());
    // Factors of 1 would change nothing, so the vector stays empty for them. Other weights are
    // stored as given, also when the merge ends with 7.
    if (c.weight == 1.0) {
      EXPECT_TRUE(m.data.pointVectorC.Empty());
    } else {
      ASSERT_FALSE(m.data.pointVectorC.Empty());
      EXPECT_EQ(m.data.pointVectorC.Vector<double>()[0], c.weight);
    }
    if (c.code == 7) {
      EXPECT_TRUE(m.state.components.empty());
      // The neighbours found are kept for the caller even though their weight is too small to
      // build components from.
      EXPECT_EQ(m.state.neighbourIds, (std::vector<int64_t>{0}));
    } else {
      // One neighbour in one subset normalises to 1 whatever its weight: 0.5 / 0.5.
      EXPECT_EQ(m.state.subsetWeights.begin()->value, 1.0);
      EXPECT_FALSE(m.state.components.empty());
    }
  }
  // The limit is the model's setting.
  OneNeighbour one(1.0);
  // A limit of 1.0 refuses a sum of exactly 1.0, and a limit just below it lets the same sum pass,
  // so the comparison is strict for a set limit too.
  Merger m(one.finder);
  Source source = model.MergeSource(&one.finder);
  source.minWeightSum = 1.0;
  EXPECT_EQ(m.Merge(source, 1.0, 1.0, false), 7);
  source.minWeightSum = 0.9999999;
  EXPECT_EQ(m.Merge(source, 1.0, 1.0, false), 0);
}

TEST(EbkMerge, TaperedNeighboursWeighTheirSubsets) {
  FittedModel model(240, 40, 3, 14);
  qe_test::ListNeighbourFinder list;
  std::vector<int64_t> ids;
  std::vector<double> w;
  // Records 0, 3, ... 27 get weights from 0.1 to 0.91, 5.05 in all. No two are equal, so a weight
  // credited to the wrong record changes the result.
  for (int64_t r = 0; r < 30; r += 3) {
    list.neighbours.push_back({r, 1.0, 0.1 + 0.03 * static_cast<double>(r)});
    ids.push_back(r);
    w.push_back(0.1 + 0.03 * static_cast<double>(r));
  }
  Merger m(list);
  ASSERT_EQ(m.Merge(model.MergeSource(&list), 1.0, 1.0, false), 0);
  const std::map<int64_t, double> expected = ExpectedSubsetWeights(model.division, ids, w);
  ASSERT_EQ(m.state.subsetWeights.size(), expected.size());
  for (const auto& e : m.state.subsetWeights) EXPECT_NEAR(e.value, expected.at(e.key), 1e-15);
  // The point factors are the raw weights in the order of the neighbours, not divided by their
  // sum; only the subset weights are normalised.
  EXPECT_EQ(qe_test::VectorValues<double>(m.data.pointVectorC), w);
  EXPECT_EQ(m.state.neighbourIds, ids);
}

// An empty neighbourhood gives 6, while a code from the finder itself is passed on as it is. In
// both cases the status must already describe the new request rather than the previous one.
TEST(EbkMerge, SoftFailuresOfTheNeighbourhood) {
  FittedModel model(40, 100, 3, 15);
  qe_test::ListNeighbourFinder list;
  Merger m(list);
  ASSERT_EQ(m.Merge(model.MergeSource(&list), 1.0, 1.0, true), 6);
  ASSERT_NE(m.state.mergedBins, nullptr);
  // Bins were asked for, so the table exists with its array even though no subset contributed to
  // it.
  EXPECT_NE(m.state.mergedBins->bins, nullptr);
  EXPECT_EQ(m.state.location[0], 1.0);
  list.find_code = 37;
  EXPECT_EQ(m.Merge(model.MergeSource(&list), 2.0, 1.0, false), 37);
  EXPECT_EQ(m.state.mergedBins, nullptr);
  // The location is recorded although the search failed, and the table of the first call is gone
  // because this call wanted none.
  EXPECT_EQ(m.state.location[0], 2.0);
  EXPECT_TRUE(m.state.neighbourIds.empty());
}

// A subset's model set written by hand: the given weights.
void StoreModels(FittedModel& model, int64_t s, const std::vector<double>& weights) {
  qe_ns::EbkSubregionModels<double> record(model.build.Slot(), false, qe_ns::kTransformNone);
  for (double w : weights) record.summaries.push_back({w, 0.1, 1.0, 20.0, 0.5});
  ASSERT_EQ(model.models.SwapSubregionModel(record, s, qe_ns::kStreamWrite, model.build.Slot()), 0);
}

TEST(EbkMerge, NegligibleOrMissingModelsAddNoComponents) {
  FittedModel model(40, 100, 3, 16);
  OneNeighbour one(1.0);
  Merger m(one.finder);
  // Both weights lie below DBL_EPSILON, about 2.2e-16. Dropping all the models is not a failure:
  // the merge returns 0 with no components.
  StoreModels(model, 0, {1e-17, 2e-16});
  ASSERT_EQ(m.Merge(model.MergeSource(&one.finder), 1.0, 1.0, false), 0);
  EXPECT_TRUE(m.state.components.empty());
  // Still counted in the statistics.
  EXPECT_EQ(m.state.mergedMinimum, model.division.GetMinValue(0));
  // Now 3e-16 is just above the threshold and stays, while 1e-17 is dropped.
  StoreModels(model, 0, {1e-17, 3e-16, 0.5});
  ASSERT_EQ(m.Merge(model.MergeSource(&one.finder), 1.0, 1.0, false), 0);
  ASSERT_EQ(m.state.components.size(), 2u);
  // The index counts positions in the stored set, dropped models included, so the two survivors
  // are 1 and 2 and not 0 and 1.
  EXPECT_EQ(m.state.components[0].drawIndex, 1u);
  EXPECT_EQ(m.state.components[1].drawIndex, 2u);
  EXPECT_NEAR(m.state.components[0].weight + m.state.components[1].weight, 1.0, 1e-15);
  // Starting the store anew leaves subset 0 without a record. The merge treats that as a subset
  // without models and still returns 0, unlike a whitening state that is needed and absent, which
  // gives 29 in the next test.
  ASSERT_EQ(model.models.Init(1), 0);
  ASSERT_EQ(m.Merge(model.MergeSource(&one.finder), 1.0, 1.0, true), 0);
  EXPECT_TRUE(m.state.components.empty());
}

// Shows the cache by taking its source away: the first merge fills it, the store is emptied, and
// the same location must still work while one that needs an uncached subset fails.
TEST(EbkMerge, RepeatedLocationReadsNoWhiteningState) {
  FittedModel model(240, 40, 3, 17);
  model.StoreWhitening();
  Merger m(model.finder);
  Source source = model.MergeSource();
  source.explanatoryVariables = true;
  ASSERT_EQ(m.Merge(source, 50.0, 50.0, false), 0);
  // The addresses are kept, not the contents, so the comparison after the second merge shows that
  // the very same objects are reused.
  std::map<int64_t, const qe_ns::WhiteningState<double>*> first;
  for (const auto& e : m.state.currentTerms) first[e.key] = e.value;
  ASSERT_EQ(first.size(), m.state.subsetWeights.size());
  for (const auto& c : m.state.components) {
    ASSERT_NE(c.terms, nullptr);
    EXPECT_GE(c.terms->scale, 1.0);
  }
  // The scale written by StoreWhitening is 1 + key, so this proves that a state was read under its
  // own subset's key.
  for (const auto& e : m.state.currentTerms) EXPECT_EQ(e.value->scale, 1.0 + static_cast<double>(e.key));
  // With the whitening spill emptied, the same location still merges: every
  // state comes from the cache.
  ASSERT_EQ(model.whitening.Init(model.division.SubregionCount()), 0);
  ASSERT_EQ(m.Merge(source, 50.0, 50.0, false), 0);
  for (const auto& e : m.state.currentTerms) EXPECT_EQ(first.at(e.key), e.value);
  // The components must point into the cached states too, not to copies of them.
  for (const auto& c : m.state.components) {
    bool known = false;
    for (const auto& [key, state] : first) known = known || state == c.terms;
    EXPECT_TRUE(known);
  }
  // A location reaching another subset reads it, and the spill is empty now.
  ASSERT_EQ(m.Merge(source, 2.0, 98.0, false), 29);
}

}  // namespace

namespace {

using Geodesic = DataStorageGeodesicConstructSubregions<qe_ns::DataStorage3DGeodesic, 1, 2>;
using GeodesicSource = qe_ns::EbkMergeSource<qe_ns::DataStorage3DGeodesic, GeodesicSubregionPoint>;

// Sixty points within a few degrees of (10, 20) on WGS 84, one subset, one
// hand-written model set; the list finder names ten of them.
struct GeodesicModel {
  // Only the models store receives a record. The bin and whitening stores are sized but stay
  // empty, which suffices because the merges here ask for neither bins nor trend states.
  GeodesicModel() {
    std::mt19937_64 rng(21);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<qe_test::IdwPoint> points(60);
    for (size_t i = 0; i < points.size(); ++i) {
      points[i].xyz = qe_test::WgsPoint(10.0 + g(rng), 20.0 + g(rng));
      points[i].value = g(rng);
    }
    EXPECT_TRUE(qe_test::LoadPoints<3>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    EXPECT_EQ(division.Build(&storage, 100, kNoCancel, nullptr, 1.0), 0);
    EXPECT_EQ(division.SubregionCount(), 1);
    EXPECT_EQ(bins.Init(1), 0);
    EXPECT_EQ(whitening.Init(1), 0);
    EXPECT_EQ(models.Init(1), 0);
    qe_ns::EbkSubregionModels<double> record(build.Slot(), false, qe_ns::kTransformNone);
    record.summaries.push_back({1.0, 0.1, 1.0, 2e5, 0.5});
    EXPECT_EQ(models.SwapSubregionModel(record, 0, qe_ns::kStreamWrite, build.Slot()), 0);
    for (int64_t r = 0; r < 10; ++r) finder.neighbours.push_back({r, 1.0, 1.0});
    EXPECT_TRUE(storage.GetCoordinates(0, location, 0));
    // Moved off record 0, so that its offset from the location is not zero.
    location[0] += 1000.0;
  }

  GeodesicSource Source(int32_t kind) {
    GeodesicSource source;
    source.data = &storage;
    source.finder = &finder;
    source.subsets = &division;
    source.binTables = &bins;
    source.whitening = &whitening;
    source.models = &models;
    source.adapter = qe_ns::DataGridAdapterFor<double>(1, 2);
    source.kind = kind;
    // With e2 the squared eccentricity, 1 / (1 - e2) is a²/b². Multiplying z by it turns a point
    // on the ellipsoid into the direction of the surface normal there.
    source.zScale = 1.0 / (1.0 - qe_test::kWgs84E2);
    return source;
  }

  // The list finder is given no status of its own. Data base and status persist between calls,
  // which the test of the rejected merges relies on.
  int Merge(const GeodesicSource& source, const double* at) {
    return qe_ns::MergeSubsetModels(source, at, data, -1, state, state.Slot(), nullptr, false);
  }

  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
  Geodesic division;
  qe_ns::ThreadFileStorage bins;
  qe_ns::ThreadFileStorage whitening;
  qe_ns::ThreadFileStorage models;
  qe_test::ListNeighbourFinder finder;
  qe_ns::ContextSlotHolder build;
  qe_ns::EBK_DataBase<double> data;
  qe_ns::EbkGeodesic::Status state;
  double location[3];
};

// Kinds 3, 4 and 5 get two tangent-plane coordinates per neighbour; the other kinds tried get the
// three stored coordinates unchanged.
TEST(EbkMergeGeodesic, TangentPlaneForKindsThreeToFiveOnly) {
  GeodesicModel model;
  for (int32_t kind : {1, 2, 3, 4, 5, 6, 11}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(model.Merge(model.Source(kind), model.location), 0);
    const qe_ns::AlignedMatrix<double>& c = model.data.coordinates.Matrix<double>();
    ASSERT_EQ(c.Rows(), 10u);
    const bool projected = kind >= 3 && kind <= 5;
    ASSERT_EQ(c.Cols(), projected ? 2u : 3u);
    for (uint32_t i = 0; i < 10; ++i) {
      double xyz[3];
      double v = 0.0;
      // The list names records 0 to 9 in order, so row i belongs to record i.
      ASSERT_TRUE(model.storage.GetCoordinates(i, xyz, 0));
      ASSERT_TRUE(model.storage.GetField<1>(i, &v));
      EXPECT_EQ(model.data.values.Vector<double>()[i], v);
      if (!projected) {
        for (int d = 0; d < 3; ++d) EXPECT_EQ(c[i][d], xyz[d]);
        continue;
      }
      // The tangent image keeps each offset's length.
      const double dx = xyz[0] - model.location[0];
      const double dy = xyz[1] - model.location[1];
      const double dz = xyz[2] - model.location[2];
      const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Dropping an offset straight onto the plane would shorten it by its part along the normal,
      // so this holds only if the image is stretched back to full length. The tolerance is
      // relative: 0.0001 for an offset of 100000.
      EXPECT_NEAR(std::hypot(c[i][0], c[i][1]), length, 1e-9 * length);
    }
  }
}

// The limit is on the squared distance from the location to the farthest neighbour, and reaching
// it exactly is still allowed.
TEST(EbkMergeGeodesic, ExtentLimitAndDegenerateNormalGive207) {
  GeodesicModel model;
  GeodesicSource source = model.Source(6);
  ASSERT_EQ(model.Merge(source, model.location), 0);
  const qe_ns::SharedNode* before = model.data.coordinates.Node();
  double farthest = 0.0;
  for (int64_t r = 0; r < 10; ++r) {
    double xyz[3];
    ASSERT_TRUE(model.storage.GetCoordinates(r, xyz, 0));
    double d2 = 0.0;
    // Added in the order x, y, z. The limits tried below differ by a single step of a double, so
    // the merge has to arrive at this same rounded sum.
    for (int d = 0; d < 3; ++d) d2 += (xyz[d] - model.location[d]) * (xyz[d] - model.location[d]);
    farthest = std::max(farthest, d2);
  }
  source.maxExtent2 = farthest;
  EXPECT_EQ(model.Merge(source, model.location), 0);
  // The next double below the farthest squared distance: the smallest change that must turn 0 into
  // 207.
  source.maxExtent2 = std::nextafter(farthest, 0.0);
  EXPECT_EQ(model.Merge(source, model.location), 207);
  // The data base keeps the last merge's values.
  EXPECT_NE(model.data.coordinates.Node(), before);
  // Taken after one rejected merge and compared after another, so an equal node means that a
  // rejection puts no new coordinates in place.
  const qe_ns::SharedNode* kept = model.data.coordinates.Node();
  EXPECT_EQ(model.Merge(source, model.location), 207);
  EXPECT_EQ(model.data.coordinates.Node(), kept);
  // No tangent plane at the centre.
  const double centre[3] = {0.0, 0.0, 0.0};
  // At the origin the normal is the zero vector and spans no plane, so kind 4 fails. Kind 6 needs
  // no plane, and offsets as long as the Earth's radius still pass the default extent limit.
  EXPECT_EQ(model.Merge(model.Source(4), centre), 207);
  EXPECT_EQ(model.Merge(model.Source(6), centre), 0);
}

}  // namespace
