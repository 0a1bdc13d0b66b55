/*
 * Checks how ProgressBar turns steps out of a 64-bit total into int16_t positions, and how
 * SubProgressBar reports into a reserved slice of a parent's range. RecordingBar overrides SetPos,
 * the point every report passes through, so a test can compare the whole sequence of positions.
 * The order of Attach calls matters, because each slice starts where the parent's reservations
 * end. SetTotal comes before SetStep, since a step has meaning only against a total.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/progress_bar.h"

namespace {

// A host bar that records every position it is given.
class RecordingBar : public share_ns::ProgressBar {
 public:
  explicit RecordingBar(int16_t range_units = 100) : ProgressBar(range_units) {}
  // Records first, then lets the base class move its own position, so tests can read both the
  // history and the current position.
  void SetPos(int16_t p) override {
    positions.push_back(p);
    ProgressBar::SetPos(p);
  }
  void StepIt() override { ++steps_taken; }
  std::vector<int> positions;
  int steps_taken = 0;
};

// A share is the fraction of the parent's range, truncated and cut to what is left; -1 takes all
// the rest. In the second scenario 50 and 33 are reserved, so -1 gets 17 and the next -1 gets 0.
TEST(SubProgressBar, SuccessiveAttachmentsTakeConsecutiveSlices) {
  struct Case {
    float fraction;
    int share;
    int offset;
  };
  const std::vector<std::vector<Case>> scenarios = {
      {{0.25f, 25, 0}, {0.25f, 25, 25}, {-1.0f, 50, 50}},
      {{0.5f, 50, 0}, {0.333f, 33, 50}, {-1.0f, 17, 83}, {-1.0f, 0, 100}},
      // Reservations beyond what is left are cut to it.
      {{0.75f, 75, 0}, {0.5f, 25, 75}, {0.1f, 0, 100}},
      {{2.0f, 100, 0}},
      {{0.0f, 0, 0}, {0.009f, 0, 0}, {0.01f, 1, 0}},
  };
  for (const auto& scenario : scenarios) {
    RecordingBar parent;
    std::vector<SubProgressBar> bars(scenario.size());
    for (size_t i = 0; i < scenario.size(); ++i) {
      EXPECT_EQ(bars[i].Attach(&parent, scenario[i].fraction), 0);
      EXPECT_EQ(bars[i].range, scenario[i].share) << "attachment " << i;
      // An empty slice reports nothing, so its offset is not checked.
      if (scenario[i].share != 0) {
        EXPECT_EQ(bars[i].offset(), scenario[i].offset) << "attachment " << i;
      }
      EXPECT_LE(parent.reserved, parent.range);
    }
  }
}

// The total changes from 5000 to 100 only while nothing is reserved yet. The second attachment
// must leave the 7 alone, or it would rescale a parent already in use.
TEST(SubProgressBar, FirstAttachmentSetsTheParentTotalToItsRange) {
  RecordingBar parent;
  parent.SetTotal(5000);
  SubProgressBar a;
  a.Attach(&parent, 0.5f);
  EXPECT_EQ(parent.total, 100);
  parent.SetTotal(7);
  SubProgressBar b;
  b.Attach(&parent, 0.5f);
  EXPECT_EQ(parent.total, 7);
}

TEST(SubProgressBar, ReportsIntoItsSliceOncePerUnit) {
  RecordingBar parent;
  SubProgressBar first;
  first.Attach(&parent, 0.25f);
  first.SetTotal(1000);
  // 1000 steps over 25 units make one unit per 40 steps, so steps 0 to 39 all map to position 0
  // and report once.
  for (int64_t step = 0; step < 40; ++step) first.SetStep(step);
  EXPECT_EQ(parent.positions, (std::vector<int>{0}));
  first.SetStep(40);
  first.SetStep(40);
  EXPECT_EQ(parent.positions, (std::vector<int>{0, 1}));
  first.SetStep(1000);
  // 40 * 25 / 1000 = 1, and the repeated step 40 adds nothing. The jump to 25 is a single report.
  EXPECT_EQ(parent.positions, (std::vector<int>{0, 1, 25}));
  EXPECT_EQ(first.position, 0);  // a sub-bar keeps no position of its own

  SubProgressBar second;
  second.Attach(&parent, 0.25f);
  second.SetTotal(10);
  second.SetStep(0);
  // The slice starts at 25, and 4 * 25 / 10 = 10, so the parent sees 35.
  second.SetStep(4);
  second.SetStep(10);
  // Its first step maps to the parent's position 25, already reported.
  EXPECT_EQ(parent.positions, (std::vector<int>{0, 1, 25, 35, 50}));
  EXPECT_EQ(parent.position, 50);
  // A position set directly beyond the slice stays inside it.
  SubProgressBar third;
  third.Attach(&parent, 0.25f);
  third.SetPos(1000);
  EXPECT_EQ(parent.positions.back(), 75);
}

// Three ways to get a range of 0: no parent, a zero fraction, and a parent whose own range is 0.
TEST(SubProgressBar, EmptySlicesNeverReport) {
  RecordingBar parent;
  RecordingBar empty_parent(0);
  SubProgressBar no_parent, zero_share, zero_range;
  no_parent.Attach(nullptr, 0.5f);
  zero_share.Attach(&parent, 0.0f);
  zero_range.Attach(&empty_parent, 0.5f);
  for (SubProgressBar* bar : {&no_parent, &zero_share, &zero_range}) {
    EXPECT_EQ(bar->range, 0);
    bar->SetTotal(10);
    // Runs from below zero to past the total, so neither end can cause a report.
    for (int64_t step = -1; step <= 20; ++step) bar->SetStep(step);
  }
  // Even positions set directly stay silent.
  zero_share.SetPos(5);
  EXPECT_TRUE(parent.positions.empty());
  EXPECT_TRUE(empty_parent.positions.empty());
  EXPECT_EQ(parent.reserved, 0);
  EXPECT_EQ(empty_parent.reserved, 0);
}

TEST(ProgressBar, TotalsBelowOneCountAsOne) {
  // A total of 1 avoids a division by zero and makes step 1 the full range.
  for (int64_t total : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    RecordingBar bar;
    bar.SetTotal(total);
    EXPECT_EQ(bar.total, 1);
    bar.SetStep(0);
    bar.SetStep(1);
    EXPECT_EQ(bar.positions, (std::vector<int>{0, 100}));
  }
}

TEST(ProgressBar, BaseSetPosStepsOncePerUnit) {
  class Counting : public share_ns::ProgressBar {
   public:
    void StepIt() override { ++count; }
    int count = 0;
  } bar;
  bar.SetTotal(10);
  bar.SetStep(3);
  EXPECT_EQ(bar.count, 30);
  EXPECT_EQ(bar.position, 30);
  bar.SetStep(2);  // within a reported unit: nothing
  // Step 10 adds the 70 units from 30 to 100. A count of exactly 100 also shows that going back to
  // step 2 called StepIt no times.
  bar.SetStep(10);
  EXPECT_EQ(bar.count, 100);
}

TEST(ProgressBar, StepsBeyondTheTotalAndHugeTotalsStayInRange) {
  RecordingBar bar;
  bar.SetTotal(10);
  bar.SetStep(50);
  EXPECT_EQ(bar.positions, (std::vector<int>{100}));
  bar.SetStep(std::numeric_limits<int64_t>::max());
  // The larger step is clamped to the same position 100, so nothing new is reported.
  EXPECT_EQ(bar.positions.size(), 1u);

  // With this total, range * step does not fit in 64 bits, so the position cannot come from a
  // plain int64_t product. One step short of the end must still give 32766, not 32767.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  RecordingBar big(32767);
  big.SetTotal(huge);
  big.SetStep(huge / 2);
  big.SetStep(huge - 1);
  big.SetStep(huge);
  EXPECT_EQ(big.positions, (std::vector<int>{16383, 32766, 32767}));
}

// Against a brute-force oracle: every reported position is range * step /
// total of the step that reported it, and a report happens exactly when that
// value changes.
TEST(ProgressBar, ReportsExactlyWhenThePositionChanges) {
  std::mt19937_64 random(20240511);
  for (int round = 0; round < 200; ++round) {
    const auto range = static_cast<int16_t>(1 + random() % 2000);
    const int64_t total = 1 + static_cast<int64_t>(random() % 5000000);
    RecordingBar bar(range);
    bar.SetTotal(total);
    std::vector<int> expected;
    // Starts below zero: negative steps must report nothing, and the first step at or above zero
    // always reports.
    int64_t step = -3;
    while (step < total + 10) {
      bar.SetStep(step);
      if (step >= 0) {
        // The product is at most 2000 * 5000000 = 10^10, so the oracle can use plain 64-bit
        // arithmetic.
        const int p = static_cast<int>(int64_t{range} * std::min(step, total) / total);
        if (expected.empty() || expected.back() != p) expected.push_back(p);
      }
      // Strides run from 1 to 1 + total / 50, which mixes steps within one unit with steps that
      // skip several. The loop bound also lets some steps pass the total.
      step += 1 + static_cast<int64_t>(random() % (1 + total / 50));
    }
    ASSERT_EQ(bar.positions, expected) << "range " << range << " total " << total;
  }
}

}  // namespace
