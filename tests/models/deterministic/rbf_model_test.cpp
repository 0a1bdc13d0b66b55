// The radial basis function model: configuration by flags, predictions and
// their codes, the neighbour weights, the state stream, deep copies and the
// cross-validation rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/data_table.h"
#include "rbf_test_data.h"
#include "runtime/result_codes.h"

namespace {

using F = share_ns::FieldStorageBase;
using rbf_test::Fixture;

double At(Rbf& model, double x, double y, int& err) {
  const double xy[2] = {x, y};
  return model.InPointFunc(nullptr, xy, err, false);
}

TEST(RbfModel, InterpolatesEveryKernelAtTheDataPoints) {
  const double kappa[5] = {0.3, 0.3, 5.0, 5.0, 0.3};
  for (int type = 0; type < 5; ++type) {
    Fixture f(rbf_test::SurfacePoints(200, 11), type, kappa[type]);
    ASSERT_EQ(f.initCode, 0);
    EXPECT_EQ(f.model.GetStateFlags(), 0xFDu);
    for (int i : {0, 57, 199}) {
      const qe_test::ValuePoint& p = f.data.points()[static_cast<size_t>(i)];
      int err = -1;
      EXPECT_NEAR(At(f.model, p.x, p.y, err), p.value, 1e-9) << "type " << type;
      EXPECT_EQ(err, 0);
    }
    // Between the points: a value within reach of the data.
    int err = -1;
    const double v = At(f.model, 50.5, 49.5, err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT(std::fabs(v), 10.0);
  }
}

TEST(RbfModel, ReproducesAConstant) {
  std::vector<qe_test::ValuePoint> points = rbf_test::SurfacePoints(60, 3);
  for (auto& p : points) p.value = 4.25;
  for (int type = 0; type < 5; ++type) {
    Fixture f(points, type, type == 2 || type == 3 ? 5.0 : 0.3);
    int err;
    EXPECT_NEAR(At(f.model, 31.0, 77.0, err), 4.25, 1e-9) << type;
  }
}

TEST(RbfModel, CodesOfAPrediction) {
  int err = 0;
  // Not ready: a new model, a stopped one, one without kappa.
  Rbf fresh;
  EXPECT_TRUE(std::isnan(At(fresh, 0, 0, err)));
  EXPECT_EQ(err, qe_ns::kInputValueOutOfRange);
  Fixture f(rbf_test::SurfacePoints(50, 5));
  f.model.SetMethodStop();
  EXPECT_TRUE(std::isnan(At(f.model, 1, 1, err)));
  EXPECT_EQ(err, 8);
  RbfParams none;
  f.model.init(&none);  // flags 0: only clears the stop
  At(f.model, 1, 1, err);
  EXPECT_EQ(err, 0);
  f.model.clear(kRbfKappa);
  At(f.model, 1, 1, err);
  EXPECT_EQ(err, 8);

  // More neighbours than the finder announced: 5 and the data mean.
  Fixture g(rbf_test::SurfacePoints(50, 5));
  NeighboursSearchParam more = rbf_test::Nearest(30);
  g.finder.SetParam(&more);
  const double v = At(g.model, 1, 1, err);
  EXPECT_EQ(err, qe_ns::kLoadedParametersRejected);
  EXPECT_EQ(v, g.data.mean);

  // No neighbour (a radius search that finds none): NaN with err 0.
  NeighboursSearchParam radius = rbf_test::Nearest(16);
  radius.a = radius.b = 1e-6;
  radius.minNeighbours = 0;
  radius.searchMode = 2;
  g.finder.SetParam(&radius);
  RbfParams finderOnly;
  finderOnly.flags = kRbfFinder;
  finderOnly.finder = &g.finder;
  g.model.init(&finderOnly);
  EXPECT_TRUE(std::isnan(At(g.model, 1000, 1000, err)));
  EXPECT_EQ(err, 0);

  // A kernel type outside 0 to 4: 2, no kernel, predictions refused.
  RbfParams bad;
  bad.flags = kRbfKernelType;
  bad.kernelType = 7;
  EXPECT_EQ(g.model.init(&bad), qe_ns::kNotEnoughMemory);
  At(g.model, 1, 1, err);
  EXPECT_EQ(err, 8);
}

TEST(RbfModel, SingularSystemIsSoftForZeroAtZeroKernels) {
  // Two coincident points among the neighbours give two equal rows of a
  // thin-plate system: singular, which is the soft outcome 6.
  std::vector<qe_test::ValuePoint> points = {{0, 0, 1}, {0, 0, 2}, {1, 0, 3}, {0, 1, 4}, {1, 1, 5}};
  Fixture f(points, kRbfThinPlateSpline, 1.0, 5);
  int err = -1;
  EXPECT_TRUE(std::isnan(At(f.model, 0.5, 0.5, err)));
  EXPECT_EQ(err, 0);
  {
    // Three neighbours: a solved system away from the pair, then a singular
    // one at it, whose neighbours have no weights (not the last system's).
    Fixture three(points, kRbfThinPlateSpline, 1.0, 3);
    EXPECT_TRUE(std::isfinite(At(three.model, 1.0, 0.9, err)));
    EXPECT_TRUE(std::isnan(At(three.model, 0.1, 0.1, err)));
    const int32_t n = three.model.SetNeighboursAtStart(nullptr, 0);
    EXPECT_EQ(n, 3);
    for (int32_t i = 0; i < n; ++i) {
      double w = 0.0;
      int64_t id = -1;
      EXPECT_EQ(three.model.NextNeighbourWeight(nullptr, &w, &id, nullptr), 0.0);
      EXPECT_TRUE(std::isnan(w)) << "neighbour " << i << " of a singular system";
      EXPECT_GE(id, 0);
    }
  }
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted};
  ASSERT_TRUE(table->Init(6, ids, nullptr));
  ASSERT_TRUE(table->SetnRecords(5, true));
  double sentinel = -7.0;
  table->SetField(2, F::kPredicted, &sentinel, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::ePredictAllRecords, 2, table.get()), 0);
  uint8_t included = 0;
  double predicted = 0;
  table->GetField(2, F::kIncluded, &included, 0);
  table->GetField(2, F::kPredicted, &predicted, 0);
  EXPECT_EQ(included, qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(predicted, sentinel) << "no prediction written";
}

TEST(RbfModel, ZeroWeightNeighbourStaysOutOfTheSystem) {
  // With the taper, the farthest neighbour of a point set on a lattice can
  // get weight 0 exactly; a thin-plate system would then be singular. Here
  // a neighbour on the outer edge of the taper has weight 0.
  std::vector<qe_test::ValuePoint> points;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) points.push_back({double(i), double(j), std::sin(i + 0.3 * j)});
  }
  Fixture f(points, kRbfThinPlateSpline, 1.0, 25, true);
  NeighboursSearchParam taper = rbf_test::Nearest(25);
  taper.searchMode = 1;
  taper.a = taper.b = 2.0 / 1.5;  // (1 + t) a = 2: the points at distance 2 weigh 0
  taper.flags = kNeighbourTaperFlag;
  taper.t = 0.5;
  ASSERT_EQ(f.finder.SetParam(&taper), 0);
  RbfParams finderOnly;
  finderOnly.flags = kRbfFinder;
  finderOnly.finder = &f.finder;
  f.model.init(&finderOnly);
  int err = -1;
  const double v = At(f.model, 2.0, 2.0, err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(std::isfinite(v));
  const int32_t n = f.model.SetNeighboursAtStart(nullptr, 0);
  EXPECT_GT(n, 0);
  for (int32_t i = 0; i < n; ++i) {
    double w;
    int64_t id;
    f.model.NextNeighbourWeight(nullptr, &w, &id, nullptr);
    const qe_test::ValuePoint& p = f.data.points()[static_cast<size_t>(id)];
    EXPECT_LT(std::hypot(p.x - 2.0, p.y - 2.0), 2.0) << "a neighbour of weight 0 was kept";
  }
}

TEST(RbfModel, NeighbourWeights) {
  Fixture f(rbf_test::SurfacePoints(100, 9), kRbfInverseMultiquadric, 3.0, 12);
  int err;
  At(f.model, 40, 40, err);
  ASSERT_EQ(f.model.SetNeighboursAtStart(nullptr, 0), 12);
  double sum = 0.0, lambdaSum = 0.0;
  for (int i = 0; i < 12; ++i) {
    double w;
    int64_t id;
    int32_t source;
    sum += f.model.NextNeighbourWeight(nullptr, &w, &id, &source);
    lambdaSum += w;
    EXPECT_EQ(source, id) << "the default source identifier is the index";
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(lambdaSum, 1.0, 1e-9) << "the constraint row";
  double w = 0;
  int64_t id = 0;
  int32_t source = 0;
  EXPECT_TRUE(std::isnan(f.model.NextNeighbourWeight(nullptr, &w, &id, &source)));
  EXPECT_TRUE(std::isnan(w));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(source, -1);
}

// Locations that can be moved after the search was built: the model reads
// them again for every prediction.
class MovablePoints final : public qe_test::ValuePointArray2d {
 public:
  using ValuePointArray2d::ValuePointArray2d;
  void GetLocation(int index, double* xy) const override {
    ValuePointArray2d::GetLocation(index, xy);
    xy[0] += shift * (index % 7);
  }
  double shift = 0.0;
};

struct Outcome {
  double value;
  int err;
  std::vector<double> lambdas;
  std::vector<int64_t> ids;
};

Outcome PredictAt(Rbf& model, double x, double y) {
  Outcome o;
  o.value = At(model, x, y, o.err);
  const int32_t n = model.SetNeighboursAtStart(nullptr, 0);
  for (int32_t i = 0; i < n; ++i) {
    double w;
    int64_t id;
    int32_t source;
    model.NextNeighbourWeight(nullptr, &w, &id, &source);
    o.lambdas.push_back(w);
    o.ids.push_back(id);
  }
  return o;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Successive predictions share most neighbour pairs and the model keeps
// their kernel values: a walk of small steps must give, bit for bit, what a
// model that never predicted before gives at each point, also when kappa
// changes, the anisotropy is set, a taper weighs the neighbours, a record
// comes twice or the locations move under the same records.
TEST(RbfModel, WalkOfPredictionsEqualsFreshModelsBitForBit) {
  std::vector<qe_test::ValuePoint> points = rbf_test::SurfacePoints(300, 21);
  points.push_back(points[17]);  // a coincident pair
  const double kappa[5] = {0.3, 0.3, 5.0, 5.0, 0.3};
  for (int type = 0; type < 5; ++type) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool taper = variant == 1;
      MovablePoints data(points);
      SearchNeighbours2D finder(taper);
      finder.SetDataSet(&data, 0.0);
      finder.Init();
      NeighboursSearchParam search = rbf_test::Nearest(20);
      if (taper) search.a = search.b = 25.0;
      finder.SetParam(&search);
      RbfParams p;
      p.flags = kRbfKernelType | kRbfKappa | kRbfData | kRbfFinder;
      p.kernelType = type;
      p.kappa = kappa[type];
      p.data = &data;
      p.finder = &finder;
      if (variant == 2) {
        p.flags |= kRbfAnisotropyRatio | kRbfAnisotropyAngle;
        p.anisotropyRatio = 2.0f;
        p.anisotropyAngle = 35.0f;
      }
      Rbf walker;
      ASSERT_EQ(walker.init(&p), 0);
      const Rbf pristine(walker);
      int compared = 0;
      for (int step = 0; step < 240; ++step) {
        // Both changes fall mid-row, where the last neighbourhood is shared.
        if (step == 50) {
          RbfParams q;
          q.flags = kRbfKappa;
          q.kappa = 1.7 * kappa[type];
          walker.init(&q);
        }
        if (step == 130) data.shift = 1e-3;
        Rbf fresh(pristine);
        if (step >= 50) {
          RbfParams q;
          q.flags = kRbfKappa;
          q.kappa = 1.7 * kappa[type];
          fresh.init(&q);
        }
        const double x = 20.0 + 0.7 * (step % 80), y = 30.0 + 0.9 * (step / 80);
        const Outcome a = PredictAt(walker, x, y);
        const Outcome b = PredictAt(fresh, x, y);
        ASSERT_TRUE(SameBits(a.value, b.value)) << "type " << type << " variant " << variant << " step " << step;
        ASSERT_EQ(a.err, b.err);
        ASSERT_EQ(a.ids, b.ids);
        // After a singular system (the coincident pair) the weights are not
        // the model's result.
        if (!std::isfinite(a.value)) continue;
        for (size_t i = 0; i < a.lambdas.size(); ++i) ASSERT_TRUE(SameBits(a.lambdas[i], b.lambdas[i])) << step;
        compared += std::isfinite(a.value) ? 1 : 0;
      }
      EXPECT_GT(compared, 200) << "type " << type << " variant " << variant;
    }
  }
}

TEST(RbfModel, ParamsFlagsAndClear) {
  Rbf model;
  EXPECT_EQ(model.GetStateFlags(), kRbfPermanentFlags);
  RbfParams p;
  model.GetParams(p);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.memoryLimit, 33554432);
  EXPECT_EQ(p.anisotropyRatio, 1.0f);
  p.flags = kRbfAnisotropyRatio | kRbfReservedValue;
  p.anisotropyRatio = 4.0f;
  p.reservedValue = 2.5;
  EXPECT_EQ(model.init(&p), 0);
  EXPECT_EQ(model.GetAnisotropy().a, 0.25);
  EXPECT_EQ(model.GetStateFlags(), kRbfPermanentFlags | kRbfReservedValue);
  model.clear(0xFF);
  EXPECT_EQ(model.GetStateFlags(), kRbfPermanentFlags);
  RbfParams back;
  model.GetParams(back);
  EXPECT_EQ(back.reservedValue, 2.5) << "clear drops what the flags own, not the values";

  // init with only kappa: the kernel keeps its type and takes the value.
  Fixture f(rbf_test::SurfacePoints(80, 4), kRbfMultiquadric, 5.0);
  int err;
  const double before = At(f.model, 33, 44, err);
  RbfParams kappa;
  kappa.flags = kRbfKappa;
  kappa.kappa = 12.0;
  f.model.init(&kappa);
  const double after = At(f.model, 33, 44, err);
  EXPECT_NE(before, after);
  Fixture g(rbf_test::SurfacePoints(80, 4), kRbfMultiquadric, 12.0);
  EXPECT_EQ(At(g.model, 33, 44, err), after);
}

TEST(RbfModel, DataQueries) {
  Fixture f(rbf_test::SurfacePoints(40, 8));
  double lo, hi;
  ASSERT_EQ(f.model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, f.data.min);
  EXPECT_EQ(hi, f.data.max);
  double box[2][2];
  ASSERT_EQ(f.model.QueryOriginalDataBox(box), 0);
  double e[4];
  f.data.QueryExtent(&e[0], &e[1], &e[2], &e[3]);
  EXPECT_EQ(box[0][0], e[0]);
  EXPECT_EQ(box[0][1], e[1]);
  EXPECT_EQ(box[1][0], e[2]);
  EXPECT_EQ(box[1][1], e[3]);
  std::vector<double> samples;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(f.model.FillSamples(samples, 10, cancel), 0);
  EXPECT_EQ(samples.size(), 40u);
  EXPECT_EQ(samples[7], f.data.points()[7].value);
  EXPECT_EQ(f.model.GetnCrossValidationPoints(), 40);
  Rbf empty;
  EXPECT_EQ(empty.GetMinMax(&lo, &hi), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(empty.QueryOriginalDataBox(box), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(empty.FillSamples(samples, 10, cancel), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(empty.GetnCrossValidationPoints(), 0);
  EXPECT_EQ(empty.GetMaxThreads(), 0u);
  EXPECT_EQ(empty.GetCrossValidationMaxThreads(), 0u);
}

std::vector<uint8_t> Stream(Rbf& model) {
  uint32_t size = 0;
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t written = 0;
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&cursor, &written, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(written, size);
  return bytes;
}

int Read(Rbf& model, std::vector<uint8_t> bytes) {
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  uint32_t size = 0;
  return model.StreamSaverCheckVersionFunction(&cursor, &size, qe_ns::kStreamRead);
}

TEST(RbfModel, StateStream) {
  Rbf empty;
  const std::vector<uint8_t> plain = Stream(empty);
  ASSERT_EQ(plain.size(), 42u);
  // "rbf", version 4, no data, the 2^25 memory limit ...
  EXPECT_EQ(0, std::memcmp(plain.data(), "rbf\0\4\0\0\0\0\0\0\0\2", 13));
  Fixture f(rbf_test::SurfacePoints(30, 2), kRbfSplineWithTension, 0.25);
  const std::vector<uint8_t> full = Stream(f.model);
  ASSERT_EQ(full.size(), 138u);
  EXPECT_EQ(full[8], 1) << "data present";

  // Read back into a model with the same data and finder: same digest.
  Fixture g(rbf_test::SurfacePoints(30, 2), kRbfMultiquadric, 9.0);
  ASSERT_EQ(Read(g.model, full), 0);
  unsigned char a[16], b[16];
  ASSERT_EQ(f.model.getCurState(a), 0);
  ASSERT_EQ(g.model.getCurState(b), 0);
  EXPECT_EQ(0, std::memcmp(a, b, 16));
  int err;
  EXPECT_EQ(At(g.model, 20, 20, err), At(f.model, 20, 20, err)) << "the kernel was applied as init would";

  // The digest changes with the kappa and the search.
  RbfParams kappa;
  kappa.flags = kRbfKappa;
  kappa.kappa = 0.5;
  g.model.init(&kappa);
  ASSERT_EQ(g.model.getCurState(b), 0);
  EXPECT_NE(0, std::memcmp(a, b, 16));

  // A wrong version, a wrong tag, a bad kernel type, a short stream: 29.
  std::vector<uint8_t> bad = full;
  bad[4] = 3;
  EXPECT_EQ(Read(g.model, bad), qe_ns::kStreamMismatch);
  bad = full;
  bad[0] = 'R';
  EXPECT_EQ(Read(g.model, bad), qe_ns::kStreamMismatch);
  bad = full;
  bad[4 + 4 + 1 + 16 + 4 + 8 + 8 + 4 + 4] = 9;
  EXPECT_EQ(Read(g.model, bad), qe_ns::kStreamMismatch);
  for (size_t cut : {size_t{3}, size_t{20}, size_t{57}, size_t{100}}) {
    EXPECT_NE(Read(g.model, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut))), 0) << cut;
  }

  // A model without data or finder reads a full stream by its presence
  // bytes; one with a finder forgets it on a second presence byte of 0.
  Rbf reader;
  EXPECT_EQ(Read(reader, full), 0);
  std::vector<uint8_t> noFinder = full;
  noFinder[58] = 0;
  Fixture h(rbf_test::SurfacePoints(30, 2));
  EXPECT_EQ(Read(h.model, std::vector<uint8_t>(noFinder.begin(), noFinder.begin() + 59)), 0);
  EXPECT_EQ(h.model.GetNeighborFinder(0), nullptr);
  EXPECT_EQ(h.model.GetStateFlags() & kRbfFinder, 0u);
}

TEST(RbfModel, DeepCopiesOutliveTheSource) {
  auto source = std::make_unique<Fixture>(rbf_test::SurfacePoints(150, 6), kRbfRegularizedSpline, 0.2);
  int err;
  const double expected = At(source->model, 12, 34, err);
  volatile int32_t cancel = 0;
  double kappa = 0;
  ASSERT_EQ(source->model.optimizeKappa(kappa, cancel), 0);
  const double optimised = At(source->model, 12, 34, err);
  Rbf copy(source->model);
  Rbf assigned;
  assigned = source->model;
  // The data and the finder are the host's: keep them, drop the model.
  qe_test::ValuePointArray2d data = source->data;
  SearchNeighbours2D finder(source->finder);
  RbfParams rebind;
  rebind.flags = kRbfData | kRbfFinder;
  rebind.data = &data;
  rebind.finder = &finder;
  source.reset();
  copy.init(&rebind);
  assigned.init(&rebind);
  EXPECT_EQ(At(copy, 12, 34, err), optimised);
  EXPECT_EQ(At(assigned, 12, 34, err), optimised);
  EXPECT_NE(optimised, expected);
  Rbf again(copy);
  again = assigned;
  EXPECT_EQ(At(again, 12, 34, err), optimised);
}

std::unique_ptr<share_ns::DataTable<double, 0, 2>> MakeTable(int64_t rows) {
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted};
  EXPECT_TRUE(table->Init(6, ids, nullptr));
  EXPECT_TRUE(table->SetnRecords(rows, true));
  return table;
}

TEST(RbfModel, CrossValidationRows) {
  Fixture f(rbf_test::SurfacePoints(60, 12), kRbfMultiquadric, 4.0, 10);
  int count = 0;
  for (int column : {0, 26, 27, 28, 30, 43}) {
    EXPECT_TRUE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, column, count)) << column;
    EXPECT_EQ(count, 1);
  }
  EXPECT_FALSE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, 35, count));
  auto table = MakeTable(60);
  for (auto type : {CrossValidation::ePredictAllRecords, CrossValidation::eLeaveOneOut}) {
    ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, type, 17, table.get()), 0);
    const qe_test::ValuePoint& p = f.data.points()[17];
    int32_t source = -1;
    double x, y, measured, predicted;
    uint8_t included = 9;
    table->GetField(17, F::kSourceId, &source, 0);
    table->GetField(17, F::kX, &x, 0);
    table->GetField(17, F::kY, &y, 0);
    table->GetField(17, F::kMeasured, &measured, 0);
    table->GetField(17, F::kPredicted, &predicted, 0);
    table->GetField(17, F::kIncluded, &included, 0);
    EXPECT_EQ(source, 17);
    EXPECT_EQ(x, p.x);
    EXPECT_EQ(y, p.y);
    EXPECT_EQ(measured, p.value);
    EXPECT_EQ(included, 0);
    if (type == CrossValidation::ePredictAllRecords) {
      EXPECT_NEAR(predicted, p.value, 1e-9);
    } else {
      EXPECT_GT(std::fabs(predicted - p.value), 1e-6) << "the record is not its own neighbour";
    }
  }
  // Host rows: the row's (X, Y).
  const double hx = 10.0, hy = 20.0;
  table->SetField(3, F::kX, &hx, 0);
  table->SetField(3, F::kY, &hy, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 3, table.get()), 0);
  double predicted;
  table->GetField(3, F::kPredicted, &predicted, 0);
  int err;
  EXPECT_EQ(predicted, At(f.model, hx, hy, err));
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 60, table.get()), 8);
  Rbf empty;
  EXPECT_EQ(empty.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 0, table.get()), 8);
}

}  // namespace
