/*
 * Pins what the model interface does by default, how point predictions are averaged over a block
 * lattice, and how simulated samples are cached for the whole process. Most tests set codes,
 * samples or hooks on a RecordingModel, call an inherited operation, and then read the calls
 * logged in its record. Copies of a model share that record, so work done through a copy or on
 * another thread is counted in one place. The cache tests rest on this: an unchanged call count
 * means the samples came from the cache. A cached set lasts as long as some model holds a
 * reference to it.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/point_codes.h"
#include "framework/samples_cache.h"
#include "support/hex_bytes.h"
#include "support/mock_model.h"
#include "qeengine/cross_validation.h"
#include "qeengine/error_messages.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/status_cache.h"
#include "runtime/result_codes.h"

namespace {

using qe_test::RecordingModel;

// Only the pure operations: everything else is the interfaces' base
// behaviour.
class BareModel : public InWApproximator, public CrossValidation {
 public:
  int getCurState(unsigned char (&)[16]) const override { return 0; }
  double InPointFunc(sb_ns::BaseClassStatus*, const double*, int& err, bool) override {
    err = 0;
    return 0.0;
  }
  int GetResultType() override { return 0; }
  int GetMinMax(double*, double*) override { return 0; }
  int QueryOriginalDataBox(double (*const)[2]) const override { return 0; }
  int FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) override { return 0; }
  int64_t GetnCrossValidationPoints() override { return 0; }
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus*, ValidationType, int64_t,
                                  share_ns::DataTable<double, 0, 2>*) override {
    return 0;
  }
};

// Uses an object that overrides none of these operations, so a changed default shows here even if
// real models replace it.
TEST(InterpolatorInterface, BaseBehaviourOfEveryDefaultOperation) {
  BareModel model;
  EXPECT_TRUE(model.GetBlockAbility());
  EXPECT_EQ(model.GetMaxThreads(), 0u);
  EXPECT_FALSE(model.IsNeighborWeightsStatusFaster());
  EXPECT_EQ(model.CreateNeighborWeightsStatus(), nullptr);
  EXPECT_TRUE(model.CalculateNeighboursWeights(nullptr, true));
  EXPECT_EQ(model.SetNeighboursAtStart(nullptr, 3), 0);
  EXPECT_EQ(model.GetResultTypeOrder(), -1);
  EXPECT_EQ(model.GetnNeighborFinders(), 1u);
  EXPECT_EQ(model.GetNeighborFinder(0), nullptr);
  // The cast selects the const overload, which is a separate function from the one called above.
  EXPECT_EQ(static_cast<const BareModel&>(model).GetNeighborFinder(0), nullptr);
  double p[4] = {1, 2, 3, 4};
  EXPECT_FALSE(model.IsSpheroidNeighborhood(p[0], p[1], p[2], p[3]));
  EXPECT_FALSE(model.IsSpheroidNeighborhood());

  // NextNeighbourWeight: NaN, -1, -1 through the pointers given; with none
  // it only returns NaN.
  EXPECT_TRUE(std::isnan(model.NextNeighbourWeight(nullptr, nullptr, nullptr, nullptr)));
  double weight = 0.0;
  // The outputs start at 5, so an output left unwritten cannot pass for the expected -1.
  int64_t record = 5;
  int32_t source = 5;
  EXPECT_TRUE(std::isnan(model.NextNeighbourWeight(nullptr, &weight, &record, &source)));
  EXPECT_TRUE(std::isnan(weight));
  EXPECT_EQ(record, -1);
  EXPECT_EQ(source, -1);

  wchar_t mine[128];
  wchar_t reference[128];
  // Compares with the shared text function instead of a literal, so the test does not depend on
  // the wording of the message.
  EXPECT_EQ(model.GetErrorString(6, mine, 128), FillGSErrorString(6, reference, 128));
  EXPECT_EQ(std::wstring(mine), std::wstring(reference));

  EXPECT_EQ(model.GetCrossValidationMaxThreads(), 0u);
  EXPECT_EQ(model.CreateCrossValidationStatus(), nullptr);
  EXPECT_FALSE(model.IsExplanatoryVariableVariablesSupported());
  int count = 7;
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, 27, count));
  double value = 0.0;
  // The returned 0 does not mean that a value was found. The NaN in the output is what tells the
  // caller there is none.
  EXPECT_EQ(model.GetValue(7, value), 0);
  EXPECT_TRUE(std::isnan(value));

  // A model with threads is faster with a status of its own.
  RecordingModel threaded;
  EXPECT_TRUE(threaded.IsNeighborWeightsStatusFaster());
  // The answer follows the thread limit at the time of the call: the same object says no once the
  // limit is 0.
  threaded.max_threads = 0;
  EXPECT_FALSE(threaded.IsNeighborWeightsStatusFaster());
}

// A soft code drops the value passed in and reports success, so a loop over many points can go on
// past a place that has no prediction. err starts at -1 to prove that the 0 is written.
TEST(InterpolatorInterface, SoftPointCodesBecomeNaNWithCodeZero) {
  for (int code : {6, 7, 202}) {
    int err = -1;
    EXPECT_TRUE(std::isnan(qe_ns::FinishPointPrediction(1.0, code, err))) << code;
    EXPECT_EQ(err, 0) << code;
  }
  // Success and the hard codes pass through: the value stays 1.5 and err takes the code, which is
  // what lets a caller stop on it.
  for (int code : {0, 2, 8, 25}) {
    int err = -1;
    EXPECT_EQ(qe_ns::FinishPointPrediction(1.5, code, err), 1.5) << code;
    EXPECT_EQ(err, code);
  }
}

// A lattice point is origin plus index times step, so x takes 1.0 and 1.5 while y takes 10, 12 and
// 14. The order matters as well as the set, because a failing point cuts the block short.
TEST(BlockPrediction, LatticeMeanWithXOuterAndYInner) {
  RecordingModel model;
  const double origin[2] = {1.0, 10.0};
  const double step[2] = {0.5, 2.0};
  const int count[2] = {2, 3};
  int err = -1;
  const double mean = model.InBlockFunc(nullptr, origin, step, count, err, true);
  EXPECT_EQ(err, 0);
  const std::vector<std::array<double, 2>> expected = {{1.0, 10.0}, {1.0, 12.0}, {1.0, 14.0},
                                                       {1.5, 10.0}, {1.5, 12.0}, {1.5, 14.0}};
  EXPECT_EQ(model.record->points, expected);
  double sum = 0.0;
  // The recording model predicts x + 1000 * y, so swapped axes would change the mean. Here the sum
  // is 7.5 + 72000 and the mean 72007.5 / 6 = 12001.25.
  for (const auto& p : expected) sum += p[0] + 1000.0 * p[1];
  EXPECT_DOUBLE_EQ(mean, sum / 6.0);
}

TEST(BlockPrediction, EmptyLatticeIsNaNWithoutAnyCall) {
  RecordingModel model;
  const double origin[2] = {0.0, 0.0};
  const double step[2] = {1.0, 1.0};
  // A zero is tried in the outer axis, in the inner axis and in both, since either one alone
  // leaves no point to average.
  for (auto count : {std::array<int, 2>{0, 3}, std::array<int, 2>{3, 0}, std::array<int, 2>{0, 0}}) {
    int err = -1;
    EXPECT_TRUE(std::isnan(model.InBlockFunc(nullptr, origin, step, count.data(), err, true)));
    EXPECT_EQ(err, -1) << "err is only written by a point";
  }
  EXPECT_TRUE(model.record->points.empty());
}

TEST(BlockPrediction, FirstFailingPointEndsTheBlockAndSoftPointsMakeItNaN) {
  RecordingModel model;
  const double origin[2] = {0.0, 0.0};
  const double step[2] = {1.0, 1.0};
  const int count[2] = {2, 3};
  model.point_codes[{0.0, 1.0}] = qe_ns::kNotEnoughMemory;  // the second point
  int err = 0;
  // The failing point's own value comes back, 0 + 1000 * 1 = 1000, and not a mean or a NaN. The
  // result therefore means nothing until err has been checked.
  EXPECT_EQ(model.InBlockFunc(nullptr, origin, step, count, err, true), 1000.0);
  EXPECT_EQ(err, 2);
  EXPECT_EQ(model.record->points.size(), 2u);

  // The soft code sits on the last of the six points. Five good values are not averaged without
  // it: one soft point makes the whole block NaN, with err 0.
  model.point_codes = {{{1.0, 2.0}, qe_ns::kNotEnoughNeighbours}};
  // The log still holds the two points of the failed block, which would spoil the count below.
  model.record->points.clear();
  err = -1;
  EXPECT_TRUE(std::isnan(model.InBlockFunc(nullptr, origin, step, count, err, true)));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(model.record->points.size(), 6u);
}

// Each test uses its own state seeds: the cache is process-wide.
RecordingModel SamplingModel(uint32_t seed, std::vector<double> samples, int code = 0) {
  // The seed feeds the state digest that is part of the cache key, so models with different seeds
  // get separate sets.
  RecordingModel model;
  model.state_seed = seed;
  model.samples = std::move(samples);
  model.samples_code = code;
  return model;
}

TEST(SampleCache, KeyIsTheKeeperStreamOfTagVersionDigestAndCount) {
  const uint8_t digest[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> key;
  // Counting digest bytes and an uneven count make a shifted or reversed field easy to spot:
  // 0x1234 must come out as 34 12 00 00, low byte first.
  ASSERT_EQ(qe_ns::BuildSamplesCacheKey(digest, 0x1234, key), 0);
  const std::vector<uint8_t> expected = qe_test::HexBytes(
      // "StreamSaverKeeper" and its zero, version 12, four items
      "53 74 72 65 61 6D 53 61 76 65 72 4B 65 65 70 65 72 00 0C 00 00 00 04 00 00 00"
      // "InWApproximator | FillSamplesCache" and its zero
      "49 6E 57 41 70 70 72 6F 78 69 6D 61 74 6F 72 20 7C 20 46 69 6C 6C 53 61 6D 70 6C 65 73 43 61 63 68 65 00"
      // version byte, digest, count
      "02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 34 12 00 00");
  // Compared as hex text, so a failure prints readable bytes.
  EXPECT_EQ(qe_test::ToHex(key), qe_test::ToHex(expected));
}

TEST(SampleCache, ComputesOncePerDigestAndCountAcrossThreadsAndCopies) {
  RecordingModel prototype = SamplingModel(0x51A7E001, {3.0, 1.0, 2.0});
  // Slow enough that the other threads queue on the key lock.
  prototype.on_fill_samples = [](unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  constexpr int kThreads = 16;
  std::vector<std::unique_ptr<RecordingModel>> models;
  // The copies write to the prototype's record, so its one counter adds up the computations of all
  // sixteen models.
  for (int i = 0; i < kThreads; ++i) models.push_back(std::make_unique<RecordingModel>(prototype));
  // Each thread writes to its own slot in vectors sized beforehand, so the results need no lock.
  std::vector<std::vector<double>> results(kThreads);
  std::vector<int> codes(kThreads, -1);
  // Lets the threads go together. Without it an early thread could finish computing before the
  // others ask, and waiting for a running computation would go untested.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  const volatile int32_t cancel = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      codes[i] = models[i]->FillSamplesCache(results[i], 7, cancel);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(prototype.record->fill_samples_calls.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(results[i], prototype.samples);
  }
  // The count passed to the cache reaches the model unchanged.
  EXPECT_EQ(prototype.record->last_samples_request.load(), 7u);

  // Another count is another set.
  std::vector<double> other;
  EXPECT_EQ(models[0]->FillSamplesCache(other, 8, cancel), 0);
  EXPECT_EQ(prototype.record->fill_samples_calls.load(), 2);
  // The first set is still held by the other fifteen.
  EXPECT_EQ(models[1]->FillSamplesCache(other, 7, cancel), 0);
  EXPECT_EQ(prototype.record->fill_samples_calls.load(), 2);
}

// Codes 25 and 2 describe one attempt and not the data, so a retry has to compute again. Other
// failures would come out the same for the same state, so they are replayed.
TEST(SampleCache, CancelAndMemoryFailuresAreNotStoredOtherFailuresAre) {
  const volatile int32_t cancel = 0;
  for (int code : {25, 2}) {
    // Adding the code to the seed gives each round its own state: 0x51A7E119 for 25 and 0x51A7E102
    // for 2.
    RecordingModel model = SamplingModel(0x51A7E100 + static_cast<uint32_t>(code), {1.0}, code);
    std::vector<double> out = {9.0};
    EXPECT_EQ(model.FillSamplesCache(out, 3, cancel), code);
    EXPECT_EQ(model.FillSamplesCache(out, 3, cancel), code);
    EXPECT_EQ(model.record->fill_samples_calls.load(), 2) << code;
    // The same model and count now succeed, which could not happen if the earlier failure had been
    // stored.
    model.samples_code = 0;
    EXPECT_EQ(model.FillSamplesCache(out, 3, cancel), 0);
    EXPECT_EQ(out, std::vector<double>{1.0});
  }

  RecordingModel failing = SamplingModel(0x51A7E200, {1.0, 2.0}, qe_ns::kSourceDatasetsProblem);
  // The old 9.0 must be gone after a failure, so that a caller cannot take stale contents for
  // samples.
  std::vector<double> out = {9.0};
  EXPECT_EQ(failing.FillSamplesCache(out, 3, cancel), 10);
  EXPECT_TRUE(out.empty());
  RecordingModel twin = failing;  // same state: replayed without a call
  out = {9.0};
  EXPECT_EQ(twin.FillSamplesCache(out, 3, cancel), 10);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(failing.record->fill_samples_calls.load(), 1);
}

// Without a digest there is no key to look up, so the call ends before the model is asked for
// samples.
TEST(SampleCache, StateDigestFailureIsReturnedUnchanged) {
  RecordingModel model = SamplingModel(0x51A7E300, {1.0});
  model.state_code = 29;
  std::vector<double> out;
  const volatile int32_t cancel = 0;
  EXPECT_EQ(model.FillSamplesCache(out, 3, cancel), 29);
  EXPECT_EQ(model.record->fill_samples_calls.load(), 0);
}

TEST(SampleCache, EntryLivesWhileAModelHoldsItAndCopiesHoldTheirOwn) {
  const volatile int32_t cancel = 0;
  std::vector<double> out;
  // The cache is shared by the whole process, so the test compares against a starting count and
  // does not assume an empty cache.
  const size_t entries_before = qe_ns::GlobalStatusCache::Instance().EntryCount();
  auto first = std::make_unique<RecordingModel>(SamplingModel(0x51A7E400, {4.0}));
  ASSERT_EQ(first->FillSamplesCache(out, 5, cancel), 0);
  EXPECT_EQ(qe_ns::GlobalStatusCache::Instance().EntryCount(), entries_before + 1);
  // Keeps the call log reachable after its model is destroyed below.
  auto record = first->record;

  // A copy starts without a reference: when the source goes, so does the set.
  RecordingModel copy = *first;
  first.reset();
  EXPECT_EQ(qe_ns::GlobalStatusCache::Instance().EntryCount(), entries_before);
  // The set went with its last holder, so the copy has to compute it again and the call count
  // rises from 1 to 2.
  ASSERT_EQ(copy.FillSamplesCache(out, 5, cancel), 0);
  EXPECT_EQ(record->fill_samples_calls.load(), 2);

  // Assignment keeps the target's own reference (to the set of state 0x...401).
  RecordingModel other = SamplingModel(0x51A7E401, {5.0});
  // Joins this model to the same log, so that one counter covers all three models.
  other.record = record;
  ASSERT_EQ(other.FillSamplesCache(out, 5, cancel), 0);
  EXPECT_EQ(record->fill_samples_calls.load(), 3);
  other = copy;  // now state 0x...400, still holding the 0x...401 set
  // Two sets are alive here: one held by copy and one still held by other.
  EXPECT_EQ(qe_ns::GlobalStatusCache::Instance().EntryCount(), entries_before + 2);
  ASSERT_EQ(other.FillSamplesCache(out, 5, cancel), 0);  // shares copy's set
  EXPECT_EQ(record->fill_samples_calls.load(), 3);
  EXPECT_EQ(out, std::vector<double>{4.0});
  // Its 0x...401 reference was replaced: that set is gone.
  EXPECT_EQ(qe_ns::GlobalStatusCache::Instance().EntryCount(), entries_before + 1);
}

}  // namespace
