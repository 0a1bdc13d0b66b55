// The inverse distance model's own rules, over the brute-force test finder:
// weights against an independent reference, coincident points, tapers and
// data weights, every code, the neighbour iteration, the state stream,
// deep copies, the cross-validation rows and the ordered CalculateCV.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "framework/point_codes.h"
#include "idw2_test_models.h"
#include "support/idw_reference.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "storage/process_records.h"

namespace {

using qe_test::BrutePlanarIdw;
using qe_test::BrutePlanarStorage;
using F = share_ns::FieldStorageBase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// want must not be 0. A NaN in got carries through to the result and fails the EXPECT_LE checks
// that use it.
double RelativeError(double got, long double want) {
  return static_cast<double>(std::fabs((got - want) / want));
}

// A planar data set of n smooth-field points and a model over it.
struct PlanarFixture {
  // No tree is built here, so the storage keeps the order of insertion and points[i] is record i.
  // The tests rely on this when they pass a record index to leave out or look up a neighbour by
  // its id.
  explicit PlanarFixture(size_t n, bool weights = false, uint64_t seed = 11) {
    points = qe_test::SmoothFieldPoints(n, 1000.0, 2.0, seed);
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, points, weights));
    model.SetData(&storage);
    SetSearch(15);
  }
  // Equal minimum and maximum ask for exactly k neighbours. k = 0 stands for all records, and a
  // radius of 0 sets no distance limit, while a tiny positive radius finds nothing.
  void SetSearch(int k, double radius = 0.0) {
    NeighboursSearchParam p;
    p.a = radius;
    p.b = radius;
    p.minNeighbours = k;
    p.maxNeighbours = k;
    ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p), 0);
  }
  // Gives direct access to the finder's fields, so a test can set taper weights or put in a search
  // that does not go through SetParam. The cast holds because this model is built on the
  // brute-force finder.
  qe_test::BruteForceNeighbourFinder<2>& Finder() {
    return *static_cast<qe_test::BruteForceNeighbourFinder<2>*>(model.GetNeighborFinder(0));
  }

  std::vector<qe_test::IdwPoint> points;
  // The model is given the address of storage. Members are destroyed in reverse order of
  // declaration, so the model goes first and its data set is still there at that moment.
  BrutePlanarStorage storage;
  BrutePlanarIdw model;
};

TEST(Idw2Model, PredictionsMatchTheReferenceForPowersAndNeighbourCounts) {
  PlanarFixture f(300);
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateNeighborWeightsStatus());
  ASSERT_NE(status, nullptr);
  std::mt19937_64 rng(5);
  // The range reaches 50 beyond the 1000-wide data square on each side, so locations outside the
  // points can occur.
  std::uniform_real_distribution<double> at(-50.0, 1050.0);
  // Power 0 turns the prediction into a plain mean of the neighbours, and 2.5 covers a power that
  // is not a whole number.
  for (double power : {0.0, 1.0, 2.0, 2.5, 3.0}) {
    for (int k : {1, 5, 15, 0}) {  // 0: all records
      // Power and search change on a live model while one status is used throughout, so each
      // prediction must follow the current settings and keep nothing from the one before.
      f.model.power = power;
      f.SetSearch(k);
      for (int trial = 0; trial < 40; ++trial) {
        const double xy[2] = {at(rng), at(rng)};
        int err = -1;
        const double got = f.model.InPointFunc(status.get(), xy, err, false);
        ASSERT_EQ(err, 0);
        const long double want = qe_test::ReferenceIdw(f.points, 2, xy, k, power, false);
        EXPECT_LE(RelativeError(got, want), 1e-13) << "p=" << power << " k=" << k;
      }
    }
  }
}

TEST(Idw2Model, DataWeightsEnterEveryWeight) {
  PlanarFixture f(200, true);
  for (double power : {1.0, 2.0, 2.5}) {
    f.model.power = power;
    const double xy[2] = {432.1, 765.4};
    int err = -1;
    // With a null status the model keeps the neighbours in its own default status.
    const double got = f.model.InPointFunc(nullptr, xy, err, false);
    ASSERT_EQ(err, 0);
    EXPECT_LE(RelativeError(got, qe_test::ReferenceIdw(f.points, 2, xy, 15, power, true)), 1e-13);
  }
}

TEST(Idw2Model, CoincidentPointsTakeAllTheWeight) {
  // Three records at (5, 5) with values 1, 2, 6 and weights 1, 1, 2, among
  // others farther away.
  std::vector<qe_test::IdwPoint> points = qe_test::SmoothFieldPoints(20, 100.0, 0.0, 3);
  const double values[] = {1.0, 2.0, 6.0}, weights[] = {1.0, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    points[static_cast<size_t>(i)].xyz = {5.0, 5.0, 0.0};
    points[static_cast<size_t>(i)].value = values[i];
    points[static_cast<size_t>(i)].weight = weights[i];
  }
  for (bool withWeights : {false, true}) {
    BrutePlanarStorage storage;
    ASSERT_TRUE(qe_test::LoadPoints<2>(storage, points, withWeights));
    BrutePlanarIdw model;
    model.SetData(&storage);
    NeighboursSearchParam p;
    p.maxNeighbours = 8;
    static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p);
    const double at[2] = {5.0, 5.0};
    for (double power : {0.5, 2.0, 3.0}) {
      model.power = power;
      int err = -1;
      const double got = model.InPointFunc(nullptr, at, err, false);
      EXPECT_EQ(err, 0);
      // Without weights the result is (1 + 2 + 6) / 3 = 3. With them it is (1 * 1 + 1 * 2 + 2 * 6)
      // / (1 + 1 + 2) = 15 / 4 = 3.75. The power does not enter.
      EXPECT_DOUBLE_EQ(got, withWeights ? (1.0 + 2.0 + 12.0) / 4.0 : 3.0);
      // The five farther neighbours stay in the list although they add nothing to the prediction.
      EXPECT_EQ(model.SetNeighboursAtStart(nullptr, 0), 8);
    }
    // Power 0: every neighbour counts alike, the coincident ones too.
    model.power = 0.0;
    int err = -1;
    const double got = model.InPointFunc(nullptr, at, err, false);
    EXPECT_LE(RelativeError(got, qe_test::ReferenceIdw(points, 2, at, 8, 0.0, withWeights)), 1e-13);
  }
}

TEST(Idw2Model, TaperedAndWeightedSumsAtOrBelowTheLeastAreRefused) {
  PlanarFixture f(10);
  f.SetSearch(3);
  // Half a unit beside record 4 keeps it the nearest without making it coincident, so the sum of
  // ratios decides here and not the rule for distance 0.
  const double at[2] = {f.points[4].xyz[0] + 0.5, f.points[4].xyz[1]};
  double values[1];
  struct Case {
    double nearest, others;
    int code;
  };
  // The nearest neighbour's ratio is 1, so the sum is at least its taper
  // weight; the others add their ratio^p times theirs.
  const Case cases[] = {{1.0, 1.0, 0}, {0.05, 0.0, qe_ns::kWeightParameterTooSmall},
                        {0.04, 0.0, qe_ns::kWeightParameterTooSmall}, {0.0, 0.0, qe_ns::kWeightParameterTooSmall},
                        {std::nextafter(0.05, 1.0), 0.0, 0}, {kNaN, 1.0, qe_ns::kWeightParameterTooSmall}};
  for (const Case& c : cases) {
    // The taper weights are indexed by record. The whole array is reset for each case before
    // record 4 gets its own value, so no case inherits from the last one.
    f.Finder().record_weights.assign(f.points.size(), c.others);
    f.Finder().record_weights[4] = c.nearest;
    EXPECT_EQ(f.model.InPointFuncInternal(nullptr, values, at, -1, false), c.code) << c.nearest;
    // After a refusal nothing is reported: no neighbours and NaN values.
    if (c.code != 0) {
      EXPECT_TRUE(std::isnan(values[0]));
      EXPECT_EQ(f.model.SetNeighboursAtStart(nullptr, 0), 0);
      int err = -1;
      EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, at, err, false)));
      // This refusal is soft: InPointFuncInternal returns the code, but InPointFunc turns it into
      // a NaN with err 0. A caller of InPointFunc has to test the value as well as err.
      EXPECT_EQ(err, 0);
    }
  }
}

TEST(Idw2Model, CodesOfAPrediction) {
  PlanarFixture f(50);
  double values[17];
  const double at[2] = {500.0, 500.0};

  // No neighbour within the radius: 6, a soft outcome.
  f.SetSearch(15, 1e-6);
  EXPECT_EQ(f.model.InPointFuncInternal(nullptr, values, at, -1, false), qe_ns::kNotEnoughNeighbours);
  int err = -1;
  EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(f.model.SetNeighboursAtStart(nullptr, 0), 0);
  f.SetSearch(15);

  // The planar model has no geographic path.
  EXPECT_EQ(f.model.InPointFuncInternal(nullptr, values, at, -1, true), qe_ns::kImproperGeographicCoordinates);

  // Negative or non-finite powers are refused.
  for (double power : {-1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    f.model.power = power;
    EXPECT_EQ(f.model.InPointFuncInternal(nullptr, values, at, -1, false), qe_ns::kIncorrectParameters);
    EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, at, err, false)));
    // Unlike the soft outcomes above, a bad power is a hard failure, so InPointFunc passes its
    // code on in err.
    EXPECT_EQ(err, qe_ns::kIncorrectParameters);
  }
  f.model.power = 2.0;

  // A finder's own code passes through (here: a sector type it cannot do).
  f.Finder().param.sectorType = 2;
  EXPECT_EQ(f.model.InPointFuncInternal(nullptr, values, at, -1, false), qe_ns::kUnspecifiedError);
  f.Finder().param.sectorType = 0;

  // No data set.
  BrutePlanarIdw empty;
  EXPECT_EQ(empty.InPointFuncInternal(nullptr, values, at, -1, false), qe_ns::kSourceDatasetsProblem);
}

TEST(Idw2Model, NonFiniteNeighbourValuesAreASoftFailure) {
  std::vector<qe_test::IdwPoint> points = qe_test::SmoothFieldPoints(30, 100.0, 0.0, 9);
  // Predicting at the location of record 7 gives that record all the weight, so its NaN would
  // become the result.
  points[7].value = kNaN;
  BrutePlanarStorage storage;
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, points, false));
  BrutePlanarIdw model;
  model.SetData(&storage);
  NeighboursSearchParam p;
  p.maxNeighbours = 5;
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p);
  double value = 0;
  // The fourth argument is the record to leave out, and -1 leaves out none. The refusal also
  // clears the neighbour list, as the check for 0 neighbours shows.
  EXPECT_EQ(model.InPointFuncInternal(nullptr, &value, points[7].xyz.data(), -1, false),
            qe_ns::kWeightParameterTooSmall);
  EXPECT_TRUE(std::isnan(value));
  EXPECT_EQ(model.SetNeighboursAtStart(nullptr, 0), 0);
  // Leaving that record out, its location has a value again.
  EXPECT_EQ(model.InPointFuncInternal(nullptr, &value, points[7].xyz.data(), 7, false), 0);
  EXPECT_TRUE(std::isfinite(value));
}

TEST(Idw2Model, MoreComponentsThanThePointBufferAreRefused) {
  // 17 value components: InPointFunc (16 values) refuses, the internal form
  // with room for them serves them all.
  BrutePlanarStorage storage;
  const F::eFieldID ids[] = {F::kValue};
  const unsigned counts[] = {17};
  ASSERT_TRUE(storage.Init(1, ids, counts));
  for (int r = 0; r < 4; ++r) {
    ASSERT_EQ(storage.AddRecord(true), r);
    const double xy[2] = {static_cast<double>(r), 0.0};
    storage.SetCoordinates(r, xy, 0);
    for (unsigned c = 0; c < 17; ++c) {
      // Component c of record r holds 10c + r, so each value tells where it came from. At record 1
      // component 16 must be 161, and a mix-up of components or records would show at once.
      const double v = 10.0 * c + r;
      storage.SetField(r, F::kValue, &v, c);
    }
  }
  BrutePlanarIdw model;
  model.SetData(&storage);
  const double at[2] = {1.0, 0.0};  // exactly at record 1
  int err = -1;
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  // Too many components is a hard failure: err carries the code and no partial result is given.
  EXPECT_EQ(err, qe_ns::kInputValueOutOfRange);
  std::vector<double> values(17);
  ASSERT_EQ(model.InPointFuncInternal(nullptr, values.data(), at, -1, false), 0);
  // Exact equality is justified because the location coincides with record 1, which then has
  // weight 1 while the rest have 0.
  for (unsigned c = 0; c < 17; ++c) EXPECT_EQ(values[c], 10.0 * c + 1.0);
}

TEST(Idw2Model, NeighbourWeightsIterateTheLastPrediction) {
  PlanarFixture f(40, true);
  f.SetSearch(5);
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateNeighborWeightsStatus());
  const double at[2] = {321.0, 123.0};
  int err = -1;
  f.model.InPointFunc(status.get(), at, err, false);
  ASSERT_EQ(err, 0);
  // SetNeighboursAtStart goes back to the first neighbour and returns how many there are. It has
  // to come before the NextNeighbourWeight calls, each of which moves one step on.
  ASSERT_EQ(f.model.SetNeighboursAtStart(status.get(), 0), 5);
  double sum = 0;
  for (int i = 0; i < 5; ++i) {
    double weight = 0;
    // The start value -2 differs from -1, which the iteration uses for "none", so an output that
    // was not written can be told from one that was.
    int64_t id = -2;
    int32_t source = -2;
    const double returned = f.model.NextNeighbourWeight(status.get(), &weight, &id, &source);
    EXPECT_EQ(returned, weight);
    ASSERT_GE(id, 0);  // no field 24: the record index
    EXPECT_EQ(source, f.points[static_cast<size_t>(id)].sourceId);
    sum += weight;
  }
  // The weights handed out are normalised: they are shares of the prediction and not raw inverse
  // distances.
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // Past the last item: NaN and -1, also through null outputs.
  double weight = 0;
  int64_t id = 0;
  int32_t source = 0;
  EXPECT_TRUE(std::isnan(f.model.NextNeighbourWeight(status.get(), &weight, &id, &source)));
  EXPECT_TRUE(std::isnan(weight));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(source, -1);
  EXPECT_TRUE(std::isnan(f.model.NextNeighbourWeight(status.get(), nullptr, nullptr, nullptr)));
  // The default status is separate from this one.
  EXPECT_EQ(f.model.SetNeighboursAtStart(nullptr, 0), 0);
}

TEST(Idw2Model, NeighbourIdsComeFromFieldTwentyFourWhenDeclared) {
  BrutePlanarStorage storage;
  const F::eFieldID ids[] = {F::kValue, F::kLinkIndex};
  ASSERT_TRUE(storage.Init(2, ids, nullptr));
  for (int r = 0; r < 3; ++r) {
    storage.AddRecord(true);
    const double xy[2] = {static_cast<double>(r), 0.0};
    const double v = r;
    // Link values start at 700, far from the record indices 0 to 2, so an id of 702 can only have
    // come from the field.
    const int64_t link = 700 + r;
    storage.SetCoordinates(r, xy, 0);
    storage.SetField(r, F::kValue, &v, 0);
    storage.SetField(r, F::kLinkIndex, &link, 0);
  }
  BrutePlanarIdw model;
  model.SetData(&storage);
  const double at[2] = {2.0, 0.0};
  int err = -1;
  EXPECT_EQ(model.InPointFunc(nullptr, at, err, false), 2.0);
  // The search is left at its defaults here, which return all three records. The first one handed
  // out is record 2, the nearest, at distance 0.
  ASSERT_EQ(model.SetNeighboursAtStart(nullptr, 0), 3);
  int64_t id = 0;
  int32_t source = 0;
  double weight = 0;
  model.NextNeighbourWeight(nullptr, &weight, &id, &source);
  EXPECT_EQ(id, 702);
  EXPECT_EQ(source, -1);  // no field 0
  EXPECT_EQ(weight, 1.0);
}

TEST(Idw2Model, StateStreamLayoutVersionsAndDigests) {
  PlanarFixture f(30);
  uint32_t size = 0;
  // A null cursor in write mode only measures. The stream is therefore written in two passes: ask
  // for the size, allocate, then write, and both passes must report the same size.
  ASSERT_EQ(f.model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  uint32_t finderSize = 0;
  f.Finder().CheckChange(nullptr, &finderSize, qe_ns::kStreamWrite);
  // The parts are 4 bytes of version, 5 of tag with its closing zero, 16 of data digest, two
  // doubles for the power and the least sum, and the finder's own state at the end.
  EXPECT_EQ(size, 4u + 5u + 16u + 8u + 8u + finderSize);
  std::vector<uint8_t> bytes(size);
  {
    qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
    uint32_t written = 0;
    ASSERT_EQ(f.model.StreamSaverCheckVersionFunction(&cursor, &written, qe_ns::kStreamWrite), 0);
    EXPECT_EQ(written, size);
  }
  const uint8_t head[] = {0x04, 0x00, 0x00, 0x00, 'I', 'D', 'W', '2', 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof head), 0);
  unsigned char digest[16];
  ASSERT_EQ(f.storage.QueryMD5(digest, true), 0);
  // The data digest starts at byte 4 + 5 = 9, right after version and tag.
  EXPECT_EQ(std::memcmp(bytes.data() + 9, digest, 16), 0);

  // Reading restores the doubles and the search.
  BrutePlanarIdw other;
  other.power = 7.0;
  other.minWeightSum = 0.5;
  {
    qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
    uint32_t read = 0;
    ASSERT_EQ(other.StreamSaverCheckVersionFunction(&cursor, &read, qe_ns::kStreamRead), 0);
  }
  EXPECT_EQ(other.power, 2.0);
  EXPECT_EQ(other.minWeightSum, 0.05);
  NeighboursSearchParam p;
  static_cast<ConfigurableNeighbourFinder*>(other.GetNeighborFinder(0))->GetParam(&p);
  EXPECT_EQ(p.maxNeighbours, 15);

  // Another version or tag, or a short stream: 29.
  for (size_t at : {size_t{0}, size_t{5}}) {
    std::vector<uint8_t> bad = bytes;
    bad[at] ^= 0x01;
    qe_ns::StreamCursor cursor(bad.data(), bad.size());
    uint32_t read = 0;
    EXPECT_EQ(other.StreamSaverCheckVersionFunction(&cursor, &read, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
  }
  {
    // The digest ends at byte 25, so a length of 30 cuts the stream in the middle of the first
    // double.
    qe_ns::StreamCursor cursor(bytes.data(), 30);
    uint32_t read = 0;
    EXPECT_EQ(other.StreamSaverCheckVersionFunction(&cursor, &read, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
  }
  // A search the finder refuses is refused on reading.
  {
    std::vector<uint8_t> bad = bytes;
    // Counted from the end of the stream: the finder's last 52 bytes hold three 8-byte and two
    // 4-byte values ahead of the sector type, which puts it at size - 20.
    const size_t sectorType = size - 52 + 3 * 8 + 2 * 4;
    bad[sectorType] = 1;
    qe_ns::StreamCursor cursor(bad.data(), bad.size());
    uint32_t read = 0;
    EXPECT_EQ(other.StreamSaverCheckVersionFunction(&cursor, &read, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
  }

  // The digest follows the power, the least sum and the search.
  unsigned char d0[16], d1[16];
  // d0 is the digest of the default settings. Each change below is undone before the next one, so
  // a differing digest can be put down to a single setting, and the last comparison shows that
  // restoring all of them brings d0 back.
  ASSERT_EQ(f.model.getCurState(d0), 0);
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_EQ(std::memcmp(d0, d1, 16), 0);
  f.model.power = 2.5;
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_NE(std::memcmp(d0, d1, 16), 0);
  f.model.power = 2.0;
  f.SetSearch(14);
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_NE(std::memcmp(d0, d1, 16), 0);
  f.SetSearch(15);
  f.model.minWeightSum = 0.1;
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_NE(std::memcmp(d0, d1, 16), 0);
  f.model.minWeightSum = 0.05;
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_EQ(std::memcmp(d0, d1, 16), 0);
}

TEST(Idw2Model, CopiesAreDeep) {
  const std::vector<qe_test::IdwPoint> points = qe_test::SmoothFieldPoints(100, 1000.0, 2.0, 4);
  BrutePlanarStorage storage;
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, points, true));
  // The source lives on the heap so that it can be destroyed before the copies are used. A copy
  // that still shared its finder or status would then refer to freed memory.
  auto source = std::make_unique<BrutePlanarIdw>();
  source->SetData(&storage);
  source->power = 2.5;
  NeighboursSearchParam p;
  p.maxNeighbours = 15;
  static_cast<ConfigurableNeighbourFinder*>(source->GetNeighborFinder(0))->SetParam(&p);
  const double at[2] = {250.0, 750.0};
  int err = -1;
  const double expected = source->InPointFunc(nullptr, at, err, false);
  ASSERT_EQ(err, 0);
  double cv = 0;
  ASSERT_EQ(source->CalculateCV(cv, nullptr), 0);

  auto copy = std::make_unique<BrutePlanarIdw>(*source);
  BrutePlanarIdw assigned;
  assigned = *source;
  BrutePlanarIdw& self = assigned;
  assigned = self;  // to itself: unchanged
  // The copy keeps the source's last neighbours in its own default status.
  EXPECT_EQ(copy->SetNeighboursAtStart(nullptr, 0), 15);
  // The source goes, the data set stays: the copies predict alike.
  source.reset();
  for (BrutePlanarIdw* m : {copy.get(), &assigned}) {
    EXPECT_EQ(m->power, 2.5);
    // Exact equality is right here: the same settings over the same data set go through the same
    // arithmetic in the same order.
    EXPECT_EQ(m->InPointFunc(nullptr, at, err, false), expected);
    std::unique_ptr<sb_ns::BaseClassStatus> status(m->CreateNeighborWeightsStatus());
    EXPECT_EQ(m->InPointFunc(status.get(), at, err, false), expected);
    double again = 0;
    ASSERT_EQ(m->CalculateCV(again, nullptr), 0);
    EXPECT_EQ(again, cv);
  }
}

// The sum CalculateCV must produce: over the process records in order.
double SerialCvSum(BrutePlanarIdw& model, const std::vector<qe_test::IdwPoint>& points, bool weights) {
  const int64_t n = static_cast<int64_t>(points.size());
  // At most 1000 records are visited. With 5000 records BuildProcessRecords picks 1000 of them,
  // and with 300 all are used.
  const uint32_t k = static_cast<uint32_t>(std::min<int64_t>(1000, n));
  std::vector<int64_t> records(k);
  EXPECT_TRUE(qe_ns::BuildProcessRecords(k, records.data(), n));
  double sum = 0;
  for (int64_t r : records) {
    double p = 0;
    const int code = model.InPointFuncInternal(nullptr, &p, points[static_cast<size_t>(r)].xyz.data(), r, false);
    // Records that cannot be predicted are passed over and add nothing, where CalculateCV is
    // expected to do the same.
    if (code != 0) continue;
    const double e = points[static_cast<size_t>(r)].value - p;
    // Floating-point addition depends on its order, so the terms must be added in the order of
    // records for the exact comparison in the test below.
    sum += (weights ? points[static_cast<size_t>(r)].weight : 1.0) * (e * e);
  }
  return sum;
}

TEST(Idw2Model, CalculateCVVisitsTheProcessRecordsInOrder) {
  // The sizes lie below, at and above the limit of 1000 records. With n = 1 the only record is
  // left out of its own prediction, so there is nothing to predict from. Only the set of 300
  // carries weights.
  for (size_t n : {size_t{1}, size_t{300}, size_t{1000}, size_t{5000}}) {
    PlanarFixture f(n, n == 300);
    f.SetSearch(8);
    double result = -1;
    ASSERT_EQ(f.model.CalculateCV(result, nullptr), 0);
    EXPECT_EQ(result, SerialCvSum(f.model, f.points, n == 300)) << n;
  }
}

TEST(Idw2Model, CalculateCVDoesNotDependOnTheWorkers) {
  PlanarFixture f(3000, true);
  f.model.power = 2.5;
  // The pools belong to this test, which fixes the number of workers at 1 and 16 whatever the
  // machine offers. The CalculateCV call without a pool argument is checked against both.
  qe_ns::WorkerPool one, sixteen;
  ASSERT_EQ(one.Start(1), 1u);
  ASSERT_EQ(sixteen.Start(16), 16u);
  double serial = 0, parallel = 0, process = 0;
  ASSERT_EQ(f.model.CalculateCV(serial, nullptr, one), 0);
  ASSERT_EQ(f.model.CalculateCV(parallel, nullptr, sixteen), 0);
  ASSERT_EQ(f.model.CalculateCV(process, nullptr), 0);
  // Equal bits mean that the terms are added in record order and not in the order in which the
  // workers finish them.
  EXPECT_EQ(std::memcmp(&serial, &parallel, sizeof serial), 0);
  EXPECT_EQ(std::memcmp(&serial, &process, sizeof serial), 0);
  EXPECT_GT(serial, 0.0);
  // Both pools are stopped before they go out of scope, after the last call that uses them.
  one.Stop(1000);
  sixteen.Stop(1000);
}

TEST(Idw2Model, CalculateCVCancelledSoftAndRefused) {
  PlanarFixture f(200);
  const int32_t raised = 1;
  double result = -1;
  EXPECT_EQ(f.model.CalculateCV(result, &raised), qe_ns::kCancelled);
  // result started at -1, so 0 shows that a cancelled run still writes its output.
  EXPECT_EQ(result, 0.0);

  // Every prediction fails softly: 0 with nothing added.
  f.SetSearch(15, 1e-9);
  result = -1;
  EXPECT_EQ(f.model.CalculateCV(result, nullptr), 0);
  EXPECT_EQ(result, 0.0);

  // A hard code of a prediction ends it.
  f.SetSearch(15);
  f.model.power = -2.0;
  EXPECT_EQ(f.model.CalculateCV(result, nullptr), qe_ns::kIncorrectParameters);

  BrutePlanarIdw empty;
  EXPECT_EQ(empty.CalculateCV(result, nullptr), qe_ns::kSourceDatasetsProblem);
}

// A cross-validation table with the model's columns.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> MakeTable(int64_t rows, bool withXY = true) {
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  std::vector<F::eFieldID> ids = {F::kSourceId, F::kIncluded, F::kMeasured, F::kWeight, F::kPredicted};
  // Without the X and Y columns the table cannot tell where a host row lies. The tests use that
  // form to reach the refusal of host rows.
  if (withXY) {
    ids.push_back(F::kX);
    ids.push_back(F::kY);
  }
  EXPECT_TRUE(table->Init(static_cast<unsigned>(ids.size()), ids.data(), nullptr));
  // The cells of the new rows read as 0 until they are written, which the check of a failed host
  // row below depends on.
  EXPECT_TRUE(table->SetnRecords(rows, true));
  return table;
}

TEST(Idw2Model, CrossValidationColumnsAndRows) {
  PlanarFixture f(60, true);
  int count = 0;
  for (int column : {0, 26, 27, 28, 30, 43, 35}) {
    EXPECT_TRUE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, column, count)) << column;
    EXPECT_EQ(count, 1);
  }
  EXPECT_FALSE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, 52, count));
  // Column 35 holds the record weights, so it is offered only when the data set has them.
  PlanarFixture unweighted(10, false);
  EXPECT_FALSE(unweighted.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, 35, count));
  EXPECT_EQ(f.model.GetnCrossValidationPoints(), 60);

  auto table = MakeTable(60);
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateCrossValidationStatus());
  for (auto type : {CrossValidation::eLeaveOneOut, CrossValidation::ePredictAllRecords}) {
    for (int64_t row : {int64_t{0}, int64_t{17}}) {
      ASSERT_EQ(f.model.DoCrossValidationPrediction(status.get(), type, row, table.get()), 0);
      const qe_test::IdwPoint& p = f.points[static_cast<size_t>(row)];
      int32_t source = 0;
      // The start value 9 is no success code, so an included column that was not read or written
      // cannot pass for 0.
      uint8_t included = 9;
      double x, y, measured, weight, predicted;
      table->GetField(row, F::kSourceId, &source, 0);
      table->GetField(row, F::kIncluded, &included, 0);
      table->GetField(row, F::kX, &x, 0);
      table->GetField(row, F::kY, &y, 0);
      table->GetField(row, F::kMeasured, &measured, 0);
      table->GetField(row, F::kWeight, &weight, 0);
      table->GetField(row, F::kPredicted, &predicted, 0);
      EXPECT_EQ(source, p.sourceId);
      // The included column holds the prediction's result code: 0 means success, and other values
      // say why a row has no prediction.
      EXPECT_EQ(included, 0);
      EXPECT_EQ(x, p.xyz[0]);
      EXPECT_EQ(y, p.xyz[1]);
      EXPECT_EQ(measured, p.value);
      EXPECT_EQ(weight, p.weight);
      if (type == CrossValidation::eLeaveOneOut) {
        EXPECT_LE(RelativeError(predicted, qe_test::ReferenceIdw(f.points, 2, p.xyz.data(), 15, 2.0, true, row)),
                  1e-13);
      } else {
        EXPECT_EQ(predicted, p.value);  // the record itself, at distance 0, takes all the weight
      }
    }
  }
  // Rows count from 0, so with 60 records row 60 is the first one out of range.
  EXPECT_EQ(f.model.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, 60, table.get()),
            qe_ns::kInputValueOutOfRange);

  // Host rows: the table's (X, Y), nothing left out, soft codes recorded.
  auto host = MakeTable(2);
  // Row 0 lies near the data. Row 1, at a billion in both directions, has no record within the
  // radius of 1000 set below.
  const double x0 = 10.0, y0 = 20.0, x1 = 1e9, y1 = 1e9;
  host->SetField(0, F::kX, &x0, 0);
  host->SetField(0, F::kY, &y0, 0);
  host->SetField(1, F::kX, &x1, 0);
  host->SetField(1, F::kY, &y1, 0);
  f.SetSearch(15, 1000.0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, host.get()), 0);
  // The call succeeds although the row gets no prediction: a soft failure goes into the row and
  // does not stop a run over many rows.
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 1, host.get()), 0);
  uint8_t included0 = 9, included1 = 9;
  double predicted0 = 0, predicted1 = 0;
  host->GetField(0, F::kIncluded, &included0, 0);
  host->GetField(1, F::kIncluded, &included1, 0);
  host->GetField(0, F::kPredicted, &predicted0, 0);
  host->GetField(1, F::kPredicted, &predicted1, 0);
  const double at0[2] = {x0, y0};
  EXPECT_EQ(included0, 0);
  EXPECT_LE(RelativeError(predicted0, qe_test::ReferenceIdw(f.points, 2, at0, 15, 2.0, true)), 1e-13);
  EXPECT_EQ(included1, qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(predicted1, 0.0);  // not written
  auto noXY = MakeTable(1, false);
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, noXY.get()),
            qe_ns::kSourceDatasetsProblem);
}

TEST(Idw2Model, SummariesOfTheData) {
  PlanarFixture f(500);
  double lo = 0, hi = 0;
  ASSERT_EQ(f.model.GetMinMax(&lo, &hi), 0);
  double wantLo = f.points[0].value, wantHi = wantLo;
  for (const auto& p : f.points) {
    wantLo = std::min(wantLo, p.value);
    wantHi = std::max(wantHi, p.value);
  }
  EXPECT_EQ(lo, wantLo);
  EXPECT_EQ(hi, wantHi);
  // Each output pointer may be null, so a caller can ask for just one of the two limits.
  EXPECT_EQ(f.model.GetMinMax(nullptr, nullptr), 0);
  BrutePlanarIdw empty;
  EXPECT_EQ(empty.GetMinMax(&lo, nullptr), qe_ns::kSourceDatasetsProblem);

  std::vector<double> samples;
  const int32_t cancel = 0;
  // The 100 does not cap the result: all 500 values come back, in record order.
  ASSERT_EQ(f.model.FillSamples(samples, 100, cancel), 0);
  ASSERT_EQ(samples.size(), 500u);  // stride 1: every value
  EXPECT_EQ(samples[3], f.points[3].value);

  // The planar box is the storage's; without a tree there is none.
  double box[2][2];
  EXPECT_EQ(f.model.QueryOriginalDataBox(box), qe_ns::kUnspecifiedError);
  ASSERT_TRUE(f.storage.BuildNodes(nullptr));
  EXPECT_EQ(f.model.QueryOriginalDataBox(box), 0);
  EXPECT_LE(box[0][0], box[1][0]);
  EXPECT_FALSE(f.model.IsSpheroidNeighborhood());
  double s0 = 1, s1 = 1, s2 = 1, s3 = 1;
  EXPECT_FALSE(f.model.IsSpheroidNeighborhood(s0, s1, s2, s3));
  // When the answer is false the four outputs stay as they were, so callers must look at the
  // return value before using them.
  EXPECT_EQ(s0, 1.0);
  EXPECT_EQ(f.model.GetMaxThreads(), 0xFFFFFFFFu);
  EXPECT_EQ(f.model.GetResultType(), 0);
}

// ---- the sphere ---------------------------------------------------------------------------------

struct GeodesicFixture {
  // Each point is kept twice: as three coordinates for the distances and as longitude and latitude
  // fields for reporting. No tree is built, so points[i] is record i here too.
  explicit GeodesicFixture(size_t n) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> lon(-20.0, 20.0), lat(35.0, 60.0), noise(-1.0, 1.0);
    const F::eFieldID ids[] = {F::kSourceId, F::kValue, F::kLongitude, F::kLatitude};
    EXPECT_TRUE(storage.Init(4, ids, nullptr));
    for (size_t i = 0; i < n; ++i) {
      qe_test::IdwPoint p;
      const double lo = lon(rng), la = lat(rng);
      EXPECT_TRUE(storage.Convert2Dto3D(la, lo, p.xyz.data()));
      p.value = 10.0 + std::sin(lo / 7.0) + std::cos(la / 5.0) + 0.1 * noise(rng);
      p.sourceId = static_cast<int32_t>(i);
      const int64_t r = storage.AddRecord(true);
      storage.SetCoordinates(r, p.xyz.data(), 0);
      storage.SetField(r, F::kSourceId, &p.sourceId, 0);
      storage.SetField(r, F::kValue, &p.value, 0);
      storage.SetField(r, F::kLongitude, &lo, 0);
      storage.SetField(r, F::kLatitude, &la, 0);
      points.push_back(p);
    }
    model.SetData(&storage);
    NeighboursSearchParam param;
    param.maxNeighbours = 12;
    static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&param);
  }
  std::vector<qe_test::IdwPoint> points;
  // Declared ahead of the model that is given its address, so it is destroyed after it.
  qe_test::BruteGeodesicStorage storage;
  qe_test::BruteGeodesicIdw model;
};

TEST(Idw2Model, SphereTakesLongitudeAndLatitude) {
  GeodesicFixture g(400);
  for (double power : {1.0, 2.0, 2.5}) {
    g.model.power = power;
    // The model takes longitude first and converts the location itself. The reference needs the
    // three coordinates, from a conversion that takes latitude first.
    const double lonLat[2] = {3.25, 47.5};
    int err = -1;
    const double got = g.model.InPointFunc(nullptr, lonLat, err, false);
    ASSERT_EQ(err, 0);
    double xyz[3];
    ASSERT_TRUE(g.storage.Convert2Dto3D(lonLat[1], lonLat[0], xyz));
    EXPECT_LE(RelativeError(got, qe_test::ReferenceIdw(g.points, 3, xyz, 12, power, false)), 1e-13);
  }
  // A latitude beyond the pole: soft 202.
  const double beyond[2] = {0.0, 95.0};
  double value;
  EXPECT_EQ(g.model.InPointFuncInternal(nullptr, &value, beyond, -1, true), qe_ns::kImproperGeographicCoordinates);
  int err = -1;
  EXPECT_TRUE(std::isnan(g.model.InPointFunc(nullptr, beyond, err, false)));
  EXPECT_EQ(err, 0);

  // Sectors and ellipses have no meaning on the geodesic tree: refused.
  auto& finder = *static_cast<qe_test::BruteForceNeighbourFinder<3>*>(g.model.GetNeighborFinder(0));
  // A copy of the search settings, put back after each refused variant so that the next one
  // changes a single thing.
  const NeighboursSearchParam kept = finder.param;
  finder.param.sectorType = 1;
  // With the last argument false the location is three coordinates, with true it is longitude and
  // latitude. The refusals are tried once in each form.
  EXPECT_EQ(g.model.InPointFuncInternal(nullptr, &value, g.points[0].xyz.data(), -1, false),
            qe_ns::kIncorrectParameters);
  finder.param = kept;
  // Unequal a and b describe an ellipse.
  finder.param.a = 2.0;
  finder.param.b = 1.0;
  const double lonLat[2] = {3.25, 47.5};
  EXPECT_EQ(g.model.InPointFuncInternal(nullptr, &value, lonLat, -1, true), qe_ns::kIncorrectParameters);
  finder.param = kept;
  // With the settings restored the same location is predicted again, so a refusal leaves nothing
  // behind in the model.
  EXPECT_EQ(g.model.InPointFuncInternal(nullptr, &value, lonLat, -1, true), 0);

  // Boxes and spheroid values are the host's.
  const double box[2][2] = {{-20.0, 35.0}, {20.0, 60.0}};
  // No tree exists at this point, and the box query succeeds all the same because it returns what
  // was set here.
  g.model.SetOriginalDataBox2D(box);
  double out[2][2];
  EXPECT_EQ(g.model.QueryOriginalDataBox(out), 0);
  EXPECT_EQ(out[1][1], 60.0);
  // Slots 0 and 3 are filled and slot 1 keeps its initial NaN, which must come out unchanged and
  // not be replaced by a number.
  g.model.spheroidBox[0] = 1.0;
  g.model.spheroidBox[3] = 4.0;
  double s0, s1, s2, s3;
  EXPECT_TRUE(g.model.IsSpheroidNeighborhood(s0, s1, s2, s3));
  EXPECT_EQ(s0, 1.0);
  EXPECT_TRUE(std::isnan(s1));
  EXPECT_EQ(s3, 4.0);
  EXPECT_TRUE(g.model.IsSpheroidNeighborhood());
}

TEST(Idw2Model, SphereCrossValidationRows) {
  GeodesicFixture g(100);
  auto table = MakeTable(100);
  ASSERT_EQ(g.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 5, table.get()), 0);
  double x = 0, y = 0, predicted = 0, lon = 0, lat = 0;
  table->GetField(5, F::kX, &x, 0);
  table->GetField(5, F::kY, &y, 0);
  table->GetField(5, F::kPredicted, &predicted, 0);
  g.storage.GetField(5, F::kLongitude, &lon, 0);
  g.storage.GetField(5, F::kLatitude, &lat, 0);
  // On the sphere the X and Y columns carry the longitude and latitude fields and not the first
  // two of the three coordinates.
  EXPECT_EQ(x, lon);
  EXPECT_EQ(y, lat);
  EXPECT_LE(RelativeError(predicted, qe_test::ReferenceIdw(g.points, 3, g.points[5].xyz.data(), 12, 2.0, false, 5)),
            1e-13);

  // Host rows hold (longitude, latitude); one beyond the pole is soft 202.
  auto host = MakeTable(2);
  const double lon0 = 1.0, lat0 = 50.0, lat1 = 91.0;
  host->SetField(0, F::kX, &lon0, 0);
  host->SetField(0, F::kY, &lat0, 0);
  host->SetField(1, F::kX, &lon0, 0);
  host->SetField(1, F::kY, &lat1, 0);
  ASSERT_EQ(g.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, host.get()), 0);
  ASSERT_EQ(g.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 1, host.get()), 0);
  uint8_t included = 0;
  host->GetField(1, F::kIncluded, &included, 0);
  // The code 202 still fits the 8-bit included column, whose largest value is 255.
  EXPECT_EQ(included, qe_ns::kImproperGeographicCoordinates);
  host->GetField(0, F::kPredicted, &predicted, 0);
  double xyz[3];
  ASSERT_TRUE(g.storage.Convert2Dto3D(lat0, lon0, xyz));
  EXPECT_LE(RelativeError(predicted, qe_test::ReferenceIdw(g.points, 3, xyz, 12, 2.0, false)), 1e-13);
  auto noXY = MakeTable(1, false);
  EXPECT_EQ(g.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, noXY.get()),
            qe_ns::kSourceDatasetsProblem);

  double cv = 0;
  // CalculateCV starts from the stored three coordinates of each record, so this runs the whole
  // sum through the geodesic model as well.
  ASSERT_EQ(g.model.CalculateCV(cv, nullptr), 0);
  EXPECT_GT(cv, 0.0);
}

}  // namespace
