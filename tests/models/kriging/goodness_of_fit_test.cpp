// The goodness-of-fit driver: failure tolerance, codes, cancellation and a
// sum that does not depend on the workers.
#include "models/kriging/goodness_of_fit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <new>
#include <vector>

namespace {

class Status final : public sb_ns::BaseClassStatus {};

// A source whose outcome the tests dictate: codes picks the records that fail and with which code,
// errors gives the squared errors, and an empty errors means 2.0 for each record. The tests change
// these fields only between calls, since workers read them while the driver runs.
class FakeSource final : public qe_ns::GoodnessOfFitSource {
 public:
  sb_ns::BaseClassStatus* CreateStatus() const override {
    // Counted before the failure switch, so a refused status counts too. The counter is mutable
    // and atomic because const calls may come from several workers.
    ++created;
    return failStatus ? nullptr : new (std::nothrow) Status();
  }
  int Predict(sb_ns::BaseClassStatus* status, int64_t record, double* squared) const override {
    // A worker that went on without a status would show up as 99, a code no test expects.
    if (status == nullptr) return 99;
    const auto it = codes.find(record);
    // A failing record leaves *squared unwritten.
    if (it != codes.end()) return it->second;
    *squared = errors.empty() ? 2.0 : errors[static_cast<size_t>(record)];
    return 0;
  }

  std::map<int64_t, int> codes;
  std::vector<double> errors;
  bool failStatus = false;
  mutable std::atomic<int> created{0};
};

std::vector<int64_t> Records(int64_t n) {
  std::vector<int64_t> r;
  for (int64_t i = 0; i < n; ++i) r.push_back(i);
  return r;
}

TEST(GoodnessOfFitTest, TwelveRecordsToleratesOneFailure) {
  const auto records = Records(12);
  FakeSource source;
  double rms = 0;
  ASSERT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 12, nullptr, &rms), 0);
  EXPECT_DOUBLE_EQ(rms, std::sqrt(2.0));
  // A tolerated failure adds nothing to the sum but stays in the divisor: 11 records of 2.0 give
  // 22 / 12.
  source.codes[4] = 3;
  ASSERT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 12, nullptr, &rms), 0);
  EXPECT_DOUBLE_EQ(rms, std::sqrt(22.0 / 12.0));
  // The second failure among 12 passes the tolerance, and the result is 54 rather than either
  // record's own code.
  source.codes[9] = 36;
  EXPECT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 12, nullptr, &rms), 54);
  source.codes.clear();
  // Code 6 is not tolerated even as the only failure; it comes back unchanged.
  source.codes[7] = 6;
  EXPECT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 12, nullptr, &rms), 6);
}

TEST(GoodnessOfFitTest, CancelAndMemory) {
  const auto records = Records(50);
  FakeSource source;
  double rms = 0;
  const volatile int32_t raised = 1;
  EXPECT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 50, &raised, &rms), 25);
  source.failStatus = true;
  EXPECT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 50, nullptr, &rms), 2);
  // With no records the call succeeds although statuses still fail, and the mean is NaN rather
  // than a division result to rely on.
  EXPECT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), 0, nullptr, &rms), 0);
  EXPECT_TRUE(std::isnan(rms));
}

// The errors are added in record order whatever worker ran them: the result
// is the left-to-right sum, bit for bit, and each worker makes one status.
TEST(GoodnessOfFitTest, SumInRecordOrder) {
  const int64_t n = 2500;  // more than one ring of 1024
  const auto records = Records(n);
  FakeSource source;
  // The terms run from 1e-3 to about 1e10, so adding them in another order would round differently
  // and show in the exact comparison below.
  for (int64_t i = 0; i < n; ++i) source.errors.push_back(std::pow(1.37, static_cast<double>(i % 97)) * 1e-3);
  double sum = 0.0;
  for (double e : source.errors) sum += e;
  double rms = 0;
  ASSERT_EQ(qe_ns::CalculateGoodnessOfFit(source, records.data(), static_cast<uint32_t>(n), nullptr, &rms), 0);
  EXPECT_EQ(rms, std::sqrt(sum / static_cast<double>(n)));
  EXPECT_LE(source.created.load(), 32);
}

}  // namespace
