/*
 * Checks the window sweeps, which spread deposits over a cell grid by alternating passes along x
 * and y, against convolutions, a plain dense walk and one another. Many tests describe a case in a
 * Walk and hand it to RunGrid, which sizes the window, makes the arrays, fills rates and deposits,
 * sweeps, and returns a dense copy as a Spread. An edge's rate is stored at the index of its lower
 * cell, one value per cell when symmetric and two when directed. Where two runs must do the same
 * arithmetic the floats are compared bit for bit; against double-precision references a tolerance
 * is used.
 */
#include "models/diffusion/simulation_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/file_storage2.h"
#include "runtime/thread_pool.h"
#include "storage/page_based_array.h"

namespace {

using qe_ns::CellWindow;
using qe_ns::DiffusionField;
using qe_ns::GridWindow;
using qe_ns::WorkerPool;

using MemoryField = qe_ns::page_based_array<float, 4096>;
using FileField = share_ns::FileStorage2<float, int64_t, 1>;

// Cancel flag that stays down; the sweeps take it by reference, and a non-zero value makes them
// return false.
const volatile int32_t kNoCancel = 0;

// The rate of the edge from cell (x, y) to the next cell along axis, in the
// coordinates of the inner box; directed rates give the two directions.
using RateFunction = std::function<float(int32_t x, int32_t y, int axis, int direction)>;

template <class Window>
struct Arrays {
  std::unique_ptr<DiffusionField> field;
  std::unique_ptr<DiffusionField> rates[2];
};

// Makes a zeroed store of n floats, in memory or backed by a file. Failure is thrown, since ASSERT
// cannot be used in a function that returns a value; gtest reports the exception as a failure of
// the running test.
std::unique_ptr<DiffusionField> MakeField(bool inFile, int64_t n) {
  std::unique_ptr<DiffusionField> f;
  if (inFile) {
    auto file = std::make_unique<FileField>();
    if (!file->InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) throw 1;
    f = std::move(file);
  } else {
    f = std::make_unique<MemoryField>();
  }
  if (!f->ResizeAndZero(n)) throw 1;
  return f;
}

// Fills the rate arrays of a window by cell; the last window cell along an
// axis gets -1, which a sweep must never reach.
template <class Window>
void FillRates(const Window& w, const RateFunction& rate, bool directed, DiffusionField& rx, DiffusionField& ry) {
  const qe_ns::CellBox& box = w.WindowBox();
  DiffusionField* rates[2] = {&rx, &ry};
  for (int32_t y = box.lo[1]; y < box.hi[1]; ++y) {
    for (int32_t x = box.lo[0]; x < box.hi[0]; ++x) {
      const int64_t i = w.IndexOf(x, y);
      for (int axis = 0; axis < 2; ++axis) {
        // The upper bounds are exclusive, so hi - 1 is the last cell and its edge would lead out
        // of the window.
        const bool last = (axis == 0 ? x : y) == box.hi[axis] - 1;
        if (directed) {
          // Directed rates are interleaved: direction 0 of cell i at 2i and direction 1 at 2i + 1,
          // which is why such an array needs twice the window's cell count.
          rates[axis]->SetValue(2 * i, last ? -1.0f : rate(x, y, axis, 0));
          rates[axis]->SetValue(2 * i + 1, last ? -1.0f : rate(x, y, axis, 1));
        } else {
          rates[axis]->SetValue(i, last ? -1.0f : rate(x, y, axis, 0));
        }
      }
    }
  }
}

// The result of one full-grid walk as a dense array over the window box.
struct Spread {
  qe_ns::CellBox box{};
  std::vector<float> values;
  bool ok = false;
  float At(int32_t x, int32_t y) const {
    // Rows of x, one after another, as RunGrid appends them. For a box from -2 to 3 on both axes
    // the width is 5, and cell (0, 0) is at 2 * 5 + 2 = 12. The cell must lie in the box, as there
    // is no range check.
    return values[static_cast<size_t>(y - box.lo[1]) * static_cast<size_t>(box.hi[0] - box.lo[0]) +
                  static_cast<size_t>(x - box.lo[0])];
  }
};

// One case for RunGrid. Left alone it is a unit deposit in a single cell, walked one step with
// rate 1/3 on every edge, so each pass leaves a cell a third of its value and hands a third to
// either neighbour.
struct Walk {
  int32_t inner[2] = {1, 1};
  int32_t steps = 1;
  RateFunction rate = [](int32_t, int32_t, int, int) { return 1.0f / 3.0f; };
  bool directed = false;
  bool inFile = false;
  // Deposits by inner cell.
  std::function<float(int32_t, int32_t)> deposit = [](int32_t x, int32_t y) { return x == 0 && y == 0 ? 1.0f : 0.0f; };
};

Spread RunGrid(const Walk& walk, WorkerPool* pool) {
  GridWindow w;
  Spread s;
  // If the window is refused, ok stays false and values stays empty, so callers must check ok
  // before they call At.
  if (!w.Init(walk.inner, walk.steps, walk.steps)) return s;
  const int64_t n = w.IndexCount();
  auto field = MakeField(walk.inFile, n);
  auto rx = MakeField(walk.inFile, walk.directed ? 2 * n : n);
  auto ry = MakeField(walk.inFile, walk.directed ? 2 * n : n);
  FillRates(w, walk.rate, walk.directed, *rx, *ry);
  // Deposits go into the inner cells only; the margin around them stays at the zeros MakeField
  // wrote.
  for (int32_t y = 0; y < walk.inner[1]; ++y)
    for (int32_t x = 0; x < walk.inner[0]; ++x) field->SetValue(w.IndexOf(x, y), walk.deposit(x, y));
  const DiffusionField* rates[2] = {rx.get(), ry.get()};
  s.ok = w.SweepLines(*field, rates, walk.directed, kNoCancel, nullptr, pool);
  s.box = w.WindowBox();
  for (int32_t y = s.box.lo[1]; y < s.box.hi[1]; ++y)
    for (int32_t x = s.box.lo[0]; x < s.box.hi[0]; ++x) s.values.push_back(field->GetValue(w.IndexOf(x, y)));
  return s;
}

std::unique_ptr<WorkerPool> StartedPool(uint32_t workers) {
  auto pool = std::make_unique<WorkerPool>();
  pool->Start(workers);
  return pool;
}

// The n-fold convolution of (p, 1 - 2p, p), in double, centred at index n.
std::vector<double> Convolved(int n, double p) {
  // Mass moves at most one place per step, so 2n + 1 entries hold all of it after n steps. With p
  // = 1/3, two steps give 1/9, 2/9, 3/9, 2/9, 1/9.
  std::vector<double> f(static_cast<size_t>(2 * n + 1), 0.0);
  f[static_cast<size_t>(n)] = 1.0;
  for (int step = 0; step < n; ++step) {
    std::vector<double> g(f.size(), 0.0);
    for (size_t i = 0; i < f.size(); ++i) {
      g[i] += (1 - 2 * p) * f[i];
      // The bounds checks only keep the index in range; they drop no mass, because the end entries
      // are first reached on the last step.
      if (i > 0) g[i - 1] += p * f[i];
      if (i + 1 < f.size()) g[i + 1] += p * f[i];
    }
    f = g;
  }
  return f;
}

// A unit deposit in open country is the product of two one-dimensional
// walks; its mass stays 1 and its variance per axis grows by 2p per step.
TEST(SimulationWindowTest, UnitDepositIsTheProductOfTwoConvolutions) {
  // Rounded to float first, so that the reference uses the very rate the float sweep gets rather
  // than a closer 1/3.
  const double p = static_cast<double>(1.0f / 3.0f);
  for (int n : {1, 2, 10, 100}) {
    for (bool inFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n = " << n << (inFile ? ", file-backed" : ", in memory"));
      Walk walk;
      walk.steps = n;
      walk.inFile = inFile;
      const Spread s = RunGrid(walk, nullptr);
      ASSERT_TRUE(s.ok);
      EXPECT_EQ(s.box.lo[0], -(n + 1)) << "the margin is n + 1";
      const std::vector<double> f = Convolved(n, p);
      // The largest expected value, at the start cell. It shrinks as n grows, so the error bound
      // is scaled by it instead of being fixed.
      const double peak = f[static_cast<size_t>(n)] * f[static_cast<size_t>(n)];
      double mass = 0;
      double worst = 0;
      double variance[2] = {0, 0};
      for (int32_t y = s.box.lo[1]; y < s.box.hi[1]; ++y) {
        for (int32_t x = s.box.lo[0]; x < s.box.hi[0]; ++x) {
          const double got = s.At(x, y);
          // The window is one cell wider on each side than the walk can reach, and that outer ring
          // must still be zero.
          const double want = std::abs(x) <= n && std::abs(y) <= n
                                  ? f[static_cast<size_t>(x + n)] * f[static_cast<size_t>(y + n)]
                                  : 0.0;
          worst = std::max(worst, std::fabs(got - want));
          mass += got;
          // The walk is symmetric about cell 0 and the mass is 1, so the sum of value times x^2 is
          // the variance itself: about 6.67 for n = 10.
          variance[0] += got * x * x;
          variance[1] += got * y * y;
        }
      }
      EXPECT_LE(worst, 1e-6 * peak);
      EXPECT_NEAR(mass, 1.0, 1e-6);
      EXPECT_NEAR(variance[0], 2 * p * n, 1e-5 * n);
      EXPECT_NEAR(variance[1], 2 * p * n, 1e-5 * n);
    }
  }
}

TEST(SimulationWindowTest, DirectedRatesWithEqualDirectionsAreTheSymmetricWalk) {
  std::mt19937 random(7);
  std::vector<float> table(4096);
  for (float& r : table) r = std::uniform_real_distribution<float>(0.0f, 0.25f)(random);
  const RateFunction rate = [&](int32_t x, int32_t y, int axis, int) {
    // The offset of 64 keeps the sum non-negative, as the window starts at -13, and the mask keeps
    // it inside the 4096 entries. The direction is left out, so both directions of an edge get the
    // same rate.
    return table[static_cast<size_t>(((x + 64) * 31 + (y + 64) * 17 + axis * 5) & 4095)];
  };
  Walk walk;
  walk.inner[0] = 3;
  walk.inner[1] = 2;
  walk.steps = 12;
  walk.rate = rate;
  // Unequal deposits, from 0.5 at (0, 1) to 3 at (2, 0), so that swapped cells or axes would show.
  walk.deposit = [](int32_t x, int32_t y) { return 1.0f + static_cast<float>(x) - 0.5f * static_cast<float>(y); };
  const Spread symmetric = RunGrid(walk, nullptr);
  walk.directed = true;
  const Spread directed = RunGrid(walk, nullptr);
  ASSERT_TRUE(symmetric.ok && directed.ok);
  // Exact equality holds only if the directed sweep combines the same terms in the same order as
  // the symmetric one, since float addition depends on order.
  EXPECT_EQ(std::memcmp(symmetric.values.data(), directed.values.data(), symmetric.values.size() * sizeof(float)), 0);
}

// A wall of rate 0 on the edge between x = 2 and x = 3: no mass crosses, and
// on the deposit's side the field is the free walk plus its mirror image.
TEST(SimulationWindowTest, RateZeroWallReflects) {
  const int n = 30;
  const float third = 1.0f / 3.0f;
  const double p = static_cast<double>(third);
  for (bool directed : {false, true}) {
    SCOPED_TRACE(directed ? "directed" : "symmetric");
    Walk walk;
    walk.steps = n;
    walk.directed = directed;
    // A rate belongs to the edge from x to x + 1, so x == 2 on axis 0 closes the edge between
    // columns 2 and 3; edges along y keep their rate.
    walk.rate = [&](int32_t x, int32_t, int axis, int) { return axis == 0 && x == 2 ? 0.0f : third; };
    const Spread s = RunGrid(walk, nullptr);
    ASSERT_TRUE(s.ok);
    const std::vector<double> f = Convolved(n, p);
    // Zero outside the table. Both terms below need this: x goes down to -31 and the mirrored 5 -
    // x up to 36, while f covers only -30 to 30.
    const auto free1d = [&](int32_t x) { return std::abs(x) <= n ? f[static_cast<size_t>(x + n)] : 0.0; };
    const double peak = free1d(0) * free1d(0);
    double worst = 0;
    double beyond = 0;
    double mass = 0;
    for (int32_t y = s.box.lo[1]; y < s.box.hi[1]; ++y) {
      for (int32_t x = s.box.lo[0]; x < s.box.hi[0]; ++x) {
        // Summed before the branch, so the total covers both sides of the wall.
        mass += s.At(x, y);
        if (x > 2) {
          beyond += std::fabs(s.At(x, y));
          continue;
        }
        // The wall stands at 2.5, so the mirror image of the source at 0 is at 5, and its
        // contribution at x is the free walk at distance 5 - x. In column 2 that is free1d(2) +
        // free1d(3).
        const double want = (free1d(x) + free1d(5 - x)) * free1d(y);
        worst = std::max(worst, std::fabs(s.At(x, y) - want));
      }
    }
    // Compared exactly: a rate of 0 passes on a product of exactly 0, so not even rounding dust
    // may appear.
    EXPECT_EQ(beyond, 0.0) << "no mass across the wall";
    EXPECT_LE(worst, 1e-5 * peak);
    EXPECT_NEAR(mass, 1.0, 1e-6);
  }
}

TEST(SimulationWindowTest, RandomRatesConserveTheTotal) {
  std::mt19937 random(11);
  std::vector<float> table(8192);
  // Rates stay below 0.3, so the two that leave a cell in one pass add up to less than 0.6 and its
  // own share stays positive.
  for (float& r : table) r = std::uniform_real_distribution<float>(0.0f, 0.3f)(random);
  for (bool directed : {false, true}) {
    SCOPED_TRACE(directed ? "directed" : "symmetric");
    Walk walk;
    walk.inner[0] = 7;
    walk.inner[1] = 4;
    walk.steps = 25;
    walk.directed = directed;
    walk.rate = [&](int32_t x, int32_t y, int axis, int direction) {
      // Here the direction enters the lookup, so a directed edge usually has unequal rates. The
      // total still holds, because what one cell loses over an edge its neighbour gains.
      return table[static_cast<size_t>(((x + 100) * 97 + (y + 100) * 13 + axis * 7 + direction * 3) & 8191)];
    };
    walk.deposit = [](int32_t x, int32_t y) { return static_cast<float>((x * 3 + y * 5) % 7); };
    // In each row 3x runs through all residues modulo 7, so a row sums to 21 and the four rows to
    // 84.
    double before = 0;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 7; ++x) before += walk.deposit(x, y);
    const Spread s = RunGrid(walk, nullptr);
    ASSERT_TRUE(s.ok);
    double after = 0;
    for (float v : s.values) after += v;
    EXPECT_NEAR(after, before, 1e-5 * before);
  }
}

// The value a unit leaves in its own cell, from the single-cell window, is
// bit for bit the full grid's.
TEST(SimulationWindowTest, SingleCellWindowMatchesTheFullGrid) {
  std::mt19937 random(3);
  std::vector<float> table(8192);
  for (float& r : table) r = std::uniform_real_distribution<float>(0.05f, 0.33f)(random);
  for (int a : {0, 1, 2, 7, 40}) {
    for (bool directed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "a = " << a << (directed ? ", directed" : ", symmetric"));
      Walk walk;
      walk.steps = a;
      walk.directed = directed;
      walk.rate = [&](int32_t x, int32_t y, int axis, int direction) {
        return table[static_cast<size_t>(((x + 500) * 61 + (y + 500) * 29 + axis * 11 + direction * 5) & 8191)];
      };
      const Spread grid = RunGrid(walk, nullptr);
      ASSERT_TRUE(grid.ok);

      CellWindow w;
      ASSERT_TRUE(w.Init(a));
      // The single-cell window needs only about half the full margin: mass that strays further
      // than a/2 cells cannot return in the steps left. For a = 40 the margin is 21, a window of
      // 43 x 43 cells where the full grid takes 83 x 83.
      EXPECT_EQ(w.Margin(), (a + 3) / 2);
      EXPECT_EQ(w.OuterBox().lo[0], -a);
      EXPECT_EQ(w.OuterBox().hi[0], a + 1);
      const int64_t n = w.IndexCount();
      MemoryField field;
      MemoryField rx;
      MemoryField ry;
      ASSERT_TRUE(field.ResizeAndZero(n));
      ASSERT_TRUE(rx.ResizeAndZero(directed ? 2 * n : n));
      ASSERT_TRUE(ry.ResizeAndZero(directed ? 2 * n : n));
      // Both windows put the start cell at (0, 0), so the same function gives matching cells the
      // same rates. The -1 entries lie at different places in the two, and a sweep that used one
      // would break the equality.
      FillRates(w, walk.rate, directed, rx, ry);
      field.SetValue(w.OriginIndex(), 1.0f);
      const DiffusionField* rates[2] = {&rx, &ry};
      ASSERT_TRUE(w.SweepLines(field, rates, directed, kNoCancel, nullptr));
      // Only the start cell is comparable. The other cells of this window are not carried through
      // all the steps, as the region that can still affect the start cell shrinks with each one.
      const float self = field.GetValue(w.OriginIndex());
      const float full = grid.At(0, 0);
      EXPECT_EQ(std::memcmp(&self, &full, sizeof(float)), 0) << self << " against " << full;
    }
  }
}

// Arrays in one piece take the raw-pointer sweep, arrays over many small
// pages the windowed one: every cell of the window ends bit for bit equal.
TEST(SimulationWindowTest, SingleCellWindowInOnePieceOrInPagesAgrees) {
  using SmallPages = qe_ns::page_based_array<float, 64>;
  std::mt19937 random(5);
  std::vector<float> table(8192);
  for (float& r : table) r = std::uniform_real_distribution<float>(0.0f, 0.33f)(random);
  const RateFunction rate = [&](int32_t x, int32_t y, int axis, int direction) {
    return table[static_cast<size_t>(((x + 500) * 37 + (y + 500) * 53 + axis * 3 + direction * 17) & 8191)];
  };
  for (bool directed : {false, true}) {
    SCOPED_TRACE(directed ? "directed" : "symmetric");
    CellWindow w;
    ASSERT_TRUE(w.Init(40));
    // Margin 21 gives 43 x 43 = 1849 cells and, when directed, 3698 rates: below MemoryField's
    // 4096 but far above the 64 of SmallPages.
    const int64_t n = w.IndexCount();
    MemoryField field, rx, ry;
    SmallPages pagedField, pagedRx, pagedRy;
    for (DiffusionField* f : {static_cast<DiffusionField*>(&field), static_cast<DiffusionField*>(&pagedField)}) {
      ASSERT_TRUE(f->ResizeAndZero(n));
    }
    for (DiffusionField* f : {static_cast<DiffusionField*>(&rx), static_cast<DiffusionField*>(&ry),
                              static_cast<DiffusionField*>(&pagedRx), static_cast<DiffusionField*>(&pagedRy)}) {
      ASSERT_TRUE(f->ResizeAndZero(directed ? 2 * n : n));
    }
    FillRates(w, rate, directed, rx, ry);
    FillRates(w, rate, directed, pagedRx, pagedRy);
    // Deposits everywhere, so that every update of the walk shows.
    for (int64_t i = 0; i < n; ++i) {
      // 7919 is no multiple of the prime 101, so any 101 consecutive indices take each of the
      // values 0/101 to 100/101 once.
      const float v = static_cast<float>((i * 7919) % 101) / 101.0f;
      field.SetValue(i, v);
      pagedField.SetValue(i, v);
    }
    const DiffusionField* whole[2] = {&rx, &ry};
    const DiffusionField* paged[2] = {&pagedRx, &pagedRy};
    ASSERT_TRUE(w.SweepLines(field, whole, directed, kNoCancel, nullptr));
    ASSERT_TRUE(w.SweepLines(pagedField, paged, directed, kNoCancel, nullptr));
    int64_t differing = 0;
    for (int64_t i = 0; i < n; ++i) {
      const float a = field.GetValue(i), b = pagedField.GetValue(i);
      // Counted rather than checked cell by cell, so a mismatch gives one failure with its extent
      // instead of up to 1849 messages.
      differing += std::memcmp(&a, &b, sizeof(float)) != 0;
    }
    EXPECT_EQ(differing, 0);
  }
}

// a = 1: the outer box clips the active box to the start cell, which alone
// is updated, once along x and once along y.
TEST(SimulationWindowTest, SingleCellWindowWithOneStepTouchesOnlyTheStartCell) {
  CellWindow w;
  ASSERT_TRUE(w.Init(1));
  const int64_t n = w.IndexCount();
  EXPECT_EQ(n, 25) << "margin 2: a 5 x 5 window";
  MemoryField field;
  MemoryField rx;
  MemoryField ry;
  ASSERT_TRUE(field.ResizeAndZero(n));
  ASSERT_TRUE(rx.ResizeAndZero(n));
  ASSERT_TRUE(ry.ResizeAndZero(n));
  for (int64_t i = 0; i < n; ++i) {
    // Every cell gets its own value, so a write to any cell other than the start cell can be
    // noticed.
    field.SetValue(i, static_cast<float>(i + 1));
    rx.SetValue(i, 0.25f);
    ry.SetValue(i, 0.125f);
  }
  std::vector<float> before(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) before[static_cast<size_t>(i)] = field.GetValue(i);
  const DiffusionField* rates[2] = {&rx, &ry};
  ASSERT_TRUE(w.SweepLines(field, rates, false, kNoCancel, nullptr));
  const int64_t o = w.OriginIndex();
  // The expected value is worked out by hand. The y pass begins from the result of the x pass, but
  // its neighbours still hold their old values, because the x pass changed the start cell alone.
  float u = before[static_cast<size_t>(o)];
  u = (1.0f - (0.25f + 0.25f)) * u + 0.25f * before[static_cast<size_t>(w.IndexOf(-1, 0))] +
      0.25f * before[static_cast<size_t>(w.IndexOf(1, 0))];
  u = (1.0f - (0.125f + 0.125f)) * u + 0.125f * before[static_cast<size_t>(w.IndexOf(0, -1))] +
      0.125f * before[static_cast<size_t>(w.IndexOf(0, 1))];
  for (int64_t i = 0; i < n; ++i) {
    // Exact comparison is sound here: the values are small whole numbers and the rates powers of
    // two, so no step rounds.
    const float want = i == o ? u : before[static_cast<size_t>(i)];
    EXPECT_EQ(field.GetValue(i), want) << "index " << i;
  }
  CellWindow none;
  // With no steps the margin is (0 + 3) / 2 = 1, which leaves a 3 x 3 window.
  ASSERT_TRUE(none.Init(0));
  EXPECT_EQ(none.IndexCount(), 9);
  MemoryField small;
  ASSERT_TRUE(small.ResizeAndZero(9));
  small.SetValue(none.OriginIndex(), 2.0f);
  MemoryField r9;
  ASSERT_TRUE(r9.ResizeAndZero(9));
  const DiffusionField* r[2] = {&r9, &r9};
  ASSERT_TRUE(none.SweepLines(small, r, false, kNoCancel, nullptr));
  EXPECT_EQ(small.GetValue(none.OriginIndex()), 2.0f) << "a = 0 changes nothing";
}

TEST(SimulationWindowTest, OneAndFifteenWorkersAgreeBitForBit) {
  std::mt19937 random(5);
  std::vector<float> table(8192);
  for (float& r : table) r = std::uniform_real_distribution<float>(0.0f, 0.33f)(random);
  Walk walk;
  // Wide enough that every pass is split over many line tasks.
  walk.inner[0] = 300;
  walk.inner[1] = 200;
  walk.steps = 10;
  walk.directed = true;
  walk.inFile = true;
  walk.rate = [&](int32_t x, int32_t y, int axis, int direction) {
    return table[static_cast<size_t>(((x + 100) * 37 + (y + 100) * 101 + axis * 3 + direction) & 8191)];
  };
  walk.deposit = [](int32_t x, int32_t y) { return (x * 7 + y * 3) % 11 == 0 ? 1.0f : 0.0f; };
  // In any pass a cell depends only on cells of its own line, so the split of lines over workers
  // must not affect a single bit. The window is 322 x 222 cells, and its file-backed arrays are
  // shared by all the workers.
  auto one = StartedPool(1);
  auto fifteen = StartedPool(15);
  const Spread serial = RunGrid(walk, one.get());
  const Spread parallel = RunGrid(walk, fifteen.get());
  ASSERT_TRUE(serial.ok && parallel.ok);
  ASSERT_EQ(serial.values.size(), parallel.values.size());
  EXPECT_EQ(std::memcmp(serial.values.data(), parallel.values.data(), serial.values.size() * sizeof(float)), 0);
}

// The walk over a dense row-major copy of the window, written out plainly:
// every pass updates the active box along its axis from the values before
// the pass. The swept grid must match it bit for bit whatever the store
// (one piece, small pages that split every line, file frames) and the
// number of workers.
TEST(SimulationWindowTest, FullGridMatchesAPlainWalkBitForBit) {
  using SmallPages = qe_ns::page_based_array<float, 64>;
  std::mt19937 random(17);
  std::vector<float> table(8192);
  // Some rates are zero (walls).
  for (float& r : table) r = std::uniform_real_distribution<float>(0.0f, 0.3f)(random);
  // Every 13th entry becomes a wall, scattered over the window by the lookup in rate.
  for (size_t i = 0; i < table.size(); i += 13) table[i] = 0.0f;
  struct Case {
    int32_t inner[2];
    int32_t steps;
    bool directed;
    int store;  // 0: one piece, 1: small pages, 2: file frames
    uint32_t workers;
  };
  // The cases mix zero steps, single cells, and wide and tall shapes over the three stores, with
  // 1, 4 or 15 workers.
  const Case cases[] = {
      {{1, 1}, 0, false, 0, 1},    {{1, 1}, 1, true, 1, 1},     {{3, 2}, 5, false, 1, 4},
      {{37, 21}, 30, true, 1, 15}, {{37, 21}, 30, false, 0, 4}, {{64, 9}, 40, true, 2, 15},
      {{90, 70}, 25, false, 2, 1}, {{200, 130}, 12, true, 0, 15}, {{5, 300}, 20, false, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner[0] << " x " << c.inner[1] << ", n = " << c.steps
                                    << (c.directed ? ", directed" : ", symmetric") << ", store " << c.store << ", "
                                    << c.workers << " workers");
    GridWindow w;
    ASSERT_TRUE(w.Init(c.inner, c.steps, c.steps));
    const qe_ns::CellBox box = w.WindowBox();
    const int32_t side[2] = {box.hi[0] - box.lo[0], box.hi[1] - box.lo[1]};
    const auto at = [&](int32_t x, int32_t y) {
      return static_cast<size_t>(y - box.lo[1]) * static_cast<size_t>(side[0]) + static_cast<size_t>(x - box.lo[0]);
    };
    const int per = c.directed ? 2 : 1;
    const auto rate = [&](int32_t x, int32_t y, int axis, int direction) {
      return table[static_cast<size_t>(((x + 1000) * 89 + (y + 1000) * 23 + axis * 5 + direction * 7) & 8191)];
    };
    // Dense copies: u by cell, p by cell, axis and direction.
    std::vector<float> u(static_cast<size_t>(side[0]) * static_cast<size_t>(side[1]), 0.0f);
    std::vector<float> p[2][2];
    for (auto& axis : p)
      for (auto& direction : axis) direction.assign(u.size(), 0.0f);
    const int64_t n = w.IndexCount();
    std::unique_ptr<DiffusionField> field, rates[2];
    const auto make = [&](int64_t count) -> std::unique_ptr<DiffusionField> {
      std::unique_ptr<DiffusionField> f;
      if (c.store == 2) return MakeField(true, count);
      if (c.store == 1) {
        f = std::make_unique<SmallPages>();
      } else {
        // The largest case on this store is 200 x 130 with 12 steps, 226 x 156 = 35256 cells and
        // twice as many directed rates. That is beyond MemoryField's 4096, hence the larger page.
        f = std::make_unique<qe_ns::page_based_array<float, 1u << 20>>();
      }
      if (!f->ResizeAndZero(count)) throw 1;
      return f;
    };
    field = make(n);
    rates[0] = make(per * n);
    rates[1] = make(per * n);
    for (int32_t y = box.lo[1]; y < box.hi[1]; ++y) {
      for (int32_t x = box.lo[0]; x < box.hi[0]; ++x) {
        const int64_t i = w.IndexOf(x, y);
        for (int axis = 0; axis < 2; ++axis) {
          for (int d = 0; d < per; ++d) {
            const float r = rate(x, y, axis, d);
            p[axis][d][at(x, y)] = r;
            rates[axis]->SetValue(per * i + d, r);
          }
          // Symmetric rates are copied into direction 1, so the one update formula below serves
          // both kinds.
          if (!c.directed) p[axis][1][at(x, y)] = p[axis][0][at(x, y)];
        }
      }
    }
    for (int32_t y = 0; y < c.inner[1]; ++y) {
      for (int32_t x = 0; x < c.inner[0]; ++x) {
        const float v = (x * 5 + y * 3) % 7 == 0 ? 1.0f + 0.25f * static_cast<float>(x % 3) : 0.0f;
        u[at(x, y)] = v;
        field->SetValue(w.IndexOf(x, y), v);
      }
    }
    // The plain walk: p0 of a cell is the step back from the next cell, p1
    // the step to it.
    qe_ns::CellBox active = w.InnerBox();
    qe_ns::CellBox outer = w.OuterBox();
    for (int32_t step = 0; step < c.steps; ++step) {
      for (int axis = 0; axis < 2; ++axis) {
        // Before each pass the outer box loses a cell at both ends of the axis, and the active box
        // then gains one at both ends, clipped to it. Inner columns 0 to 2 become -1 to 3 in the
        // first x pass. The other axis keeps its bounds, so an x pass does not yet cover the rows
        // the following y pass adds.
        outer.lo[axis] += 1;
        outer.hi[axis] -= 1;
        active.lo[axis] = std::max(active.lo[axis] - 1, outer.lo[axis]);
        active.hi[axis] = std::min(active.hi[axis] + 1, outer.hi[axis]);
        // A copy of the whole field, since each cell needs the old value of the neighbour behind
        // it, which an update in place would already have overwritten.
        const std::vector<float> old = u;
        const int32_t dx = axis == 0 ? 1 : 0;
        const int32_t dy = 1 - dx;
        for (int32_t y = active.lo[1]; y < active.hi[1]; ++y) {
          for (int32_t x = active.lo[0]; x < active.hi[0]; ++x) {
            const size_t i = at(x, y), b = at(x - dx, y - dy), f = at(x + dx, y + dy);
            // Cell i loses p1[i] forwards and p0[b] backwards, and gains p1[b] of the cell behind
            // and p0[i] of the cell in front. The order of the terms matters: regrouping them
            // could change the last bit and so fail the comparison.
            u[i] = (1.0f - (p[axis][1][i] + p[axis][0][b])) * old[i] + p[axis][1][b] * old[b] + p[axis][0][i] * old[f];
          }
        }
      }
    }
    auto pool = StartedPool(c.workers);
    const DiffusionField* r[2] = {rates[0].get(), rates[1].get()};
    ASSERT_TRUE(w.SweepLines(*field, r, c.directed, kNoCancel, nullptr, pool.get()));
    int64_t differing = 0;
    for (int32_t y = box.lo[1]; y < box.hi[1]; ++y) {
      for (int32_t x = box.lo[0]; x < box.hi[0]; ++x) {
        const float got = field->GetValue(w.IndexOf(x, y));
        // memcmp compares the bits, so it even tells 0 from -0, which == would not.
        differing += std::memcmp(&got, &u[at(x, y)], sizeof(float)) != 0;
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(SimulationWindowTest, CancelAndShortArraysFail) {
  GridWindow w;
  const int32_t inner[2] = {4, 4};
  ASSERT_TRUE(w.Init(inner, 5, 5));
  const int64_t n = w.IndexCount();
  MemoryField field;
  MemoryField rates;
  ASSERT_TRUE(field.ResizeAndZero(n));
  ASSERT_TRUE(rates.ResizeAndZero(n));
  const DiffusionField* r[2] = {&rates, &rates};
  const volatile int32_t raised = 1;
  EXPECT_FALSE(w.SweepLines(field, r, false, raised, nullptr));
  auto pool = StartedPool(4);
  EXPECT_FALSE(w.SweepLines(field, r, false, raised, nullptr, pool.get()));
  // The rates array has n entries, enough for a symmetric sweep but half of what a directed one
  // needs, so only the directed argument causes the refusal.
  EXPECT_FALSE(w.SweepLines(field, r, true, kNoCancel, nullptr)) << "directed rates need two per cell";
  MemoryField shortField;
  ASSERT_TRUE(shortField.ResizeAndZero(n - 1));
  // One cell too few is enough for a refusal, even with the cancel flag down.
  EXPECT_FALSE(w.SweepLines(shortField, r, false, kNoCancel, nullptr));
  const int32_t empty[2] = {0, 3};
  // An inner box without columns and a negative step count are both refused. These calls come
  // last, so nothing here uses the window after a failed Init.
  EXPECT_FALSE(w.Init(empty, 5, 5));
  EXPECT_FALSE(w.Init(inner, -1, 5));
}

// Value mode spreads both grids; density mode leaves the value grid alone.
TEST(SimulationWindowTest, SimulateDiffusionProcessSweepsTheGridsOfItsMode) {
  // This window is never swept; it only supplies the array size and the cell indices.
  // SimulateDiffusionProcess is given just the cell counts and iterations, so these must match the
  // arguments of Init here or the arrays would not fit its layout.
  GridWindow w;
  const int32_t inner[2] = {2, 3};
  ASSERT_TRUE(w.Init(inner, 4, 4));
  const int64_t n = w.IndexCount();
  for (bool density : {false, true}) {
    SCOPED_TRACE(density ? "density" : "value");
    MemoryField values;
    MemoryField weights;
    MemoryField rates;
    ASSERT_TRUE(values.ResizeAndZero(n));
    ASSERT_TRUE(weights.ResizeAndZero(n));
    ASSERT_TRUE(rates.ResizeAndZero(n));
    for (int64_t i = 0; i < n; ++i) rates.SetValue(i, 0.2f);
    values.SetValue(w.IndexOf(1, 2), 5.0f);
    weights.SetValue(w.IndexOf(1, 2), 1.0f);
    qe_ns::DiffusionArrays arrays;
    arrays.valueGrid = &values;
    arrays.weightGrid = &weights;
    arrays.rates[0] = arrays.rates[1] = &rates;
    arrays.densityMode = density;
    arrays.dataCellCount[0] = inner[0];
    arrays.dataCellCount[1] = inner[1];
    arrays.iterations = 4;
    share_ns::ProgressBar progress;
    ASSERT_TRUE(qe_ns::SimulateDiffusionProcess(arrays, kNoCancel, &progress));
    EXPECT_LT(weights.GetValue(w.IndexOf(1, 2)), 1.0f);
    // One check for both modes: in density mode the deposit must still be exactly 5, and in value
    // mode it must have changed.
    EXPECT_EQ(values.GetValue(w.IndexOf(1, 2)) == 5.0f, density);
    EXPECT_EQ(progress.position, 100);
    const volatile int32_t raised = 1;
    // The arrays have been swept already, which does no harm because only the return value is
    // checked. A null progress bar is passed here.
    EXPECT_FALSE(qe_ns::SimulateDiffusionProcess(arrays, raised, nullptr));
  }
}

TEST(WindowIndexTest, RowMajorOperations) {
  qe_ns::WindowIndex index;
  // Upper bounds are exclusive: x runs from -2 to 2 and y from -1 to 1.
  const int32_t box[2][2] = {{-2, -1}, {3, 2}};  // 5 x 3
  ASSERT_TRUE(index.Init(box));
  EXPECT_EQ(index.GetIndexCount(), 15);
  const int32_t cell[2] = {1, 0};
  // y varies fastest. Cell (1, 0) is 3 columns and 1 row from the lower corner, and each column
  // holds 3 cells, so its index is 10; IndexToCell undoes this by division and remainder.
  EXPECT_EQ(index.CellToIndex(cell), 3 * 3 + 1);
  int32_t out[2];
  ASSERT_TRUE(index.IndexToCell(out, 10));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_FALSE(index.IndexToCell(out, 15));
  EXPECT_FALSE(index.IndexToCell(out, -1));
  // A step along x jumps a whole column of 3 cells, from 10 to 13 or back to 7, while a step along
  // y moves by 1.
  EXPECT_EQ(index.NextAlongAxis(10, 0), 13);
  EXPECT_EQ(index.NextAlongAxis(10, 1), 11);
  EXPECT_EQ(index.PrevAlongAxis(10, 0), 7);
  int32_t inclusive[2][2];
  index.GetBoxInclusive(inclusive);
  EXPECT_EQ(inclusive[1][0], 2);
  // The lines along x through the sub-box x 0..2, y -1..1 start at y -1, 0.
  const int32_t sub[2][2] = {{0, -1}, {2, 1}};
  // The last argument of NextInBox names the axis that is held, so x stays 0 and only y advances.
  // (0, -1) has index 2 * 3 + 0 = 6 and (0, 0) has 7; y = 1 is outside the exclusive bound and
  // ends the loop.
  int32_t c[2] = {0, -1};
  int64_t i = index.CellToIndex(c);
  std::vector<int64_t> starts = {i};
  while (index.NextInBox(&i, c, sub, 0)) starts.push_back(i);
  EXPECT_EQ(starts, (std::vector<int64_t>{6, 7}));
  int64_t walk = 0;
  int32_t at[2];
  index.First(&walk, at);
  // First already stands on a cell, so the count begins at 1. Inside the loop the index and the
  // cell are checked against each other, as Next advances both.
  int visited = 1;
  while (index.Next(&walk, at)) {
    ++visited;
    int32_t back[2];
    ASSERT_TRUE(index.IndexToCell(back, walk));
    EXPECT_EQ(back[0], at[0]);
    EXPECT_EQ(back[1], at[1]);
  }
  EXPECT_EQ(visited, 15);
  // Each side is small on its own, but 70000 * 70000 = 4.9e9 exceeds 2^32, about 4.29e9.
  const int32_t huge[2][2] = {{0, 0}, {70000, 70000}};
  EXPECT_FALSE(index.Init(huge)) << "index count beyond 32 bits";
}

}  // namespace
