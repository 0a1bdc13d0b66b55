/*
 * Tests a converter between the cells of a two-axis integer box and a single index whose bits are
 * shared out between the axes, so the index range can have gaps that belong to no cell. Small
 * boxes are compared with layouts written out by hand, and extreme ones probe the limits of
 * int32_t sides. CheckBox then compares conversions, walks and axis steps with brute force over
 * 4800 boxes. A converter is set up by Init or InitInclusive before it is queried.
 */
#include "qeengine/mix_index_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Converter = share_ns::MixIndexConverter<int64_t, int32_t, 2>;

struct Cell {
  int32_t x;
  int32_t y;
  bool operator==(const Cell&) const = default;
};

// The second corner is exclusive. EXPECT_TRUE is used because a fatal ASSERT cannot stand in a
// function that returns a value; a refused box records a failure and the caller still gets a
// converter.
Converter Make(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Converter c;
  const int32_t box[2][2] = {{x0, y0}, {x1, y1}};
  EXPECT_TRUE(c.Init(box)) << x0 << " " << y0 << " " << x1 << " " << y1;
  return c;
}

int64_t Index(const Converter& c, int32_t x, int32_t y) {
  const int32_t cell[2] = {x, y};
  return c.CellToIndex(cell);
}

// The first cell is stored before Next is asked, so the box must hold at least one cell: a refused
// one would still yield an entry. Cells are appended to whatever the caller's vector already
// holds.
std::vector<int64_t> WalkIndices(const Converter& c, std::vector<Cell>* cells = nullptr) {
  std::vector<int64_t> out;
  int64_t index;
  int32_t cell[2];
  c.First(&index, cell);
  do {
    out.push_back(index);
    if (cells != nullptr) cells->push_back({cell[0], cell[1]});
  } while (c.Next(&index, cell));
  return out;
}

// The layouts of small boxes, as the bit tables and the whole-box walk show
// them.
struct LayoutCase {
  const char* what;
  int32_t box[2][2];
  // Entry b names the axis that owns bit b of the index, and positions[b] says which bit of that
  // axis's offset it carries. The size is also the expected bit count.
  std::vector<int> axes;
  std::vector<int> positions;
  int64_t index_count;
  int64_t cell_count;
  std::vector<int64_t> walk;  // empty: not listed
};

TEST(MixIndexConverterTest, LayoutsOfSmallBoxes) {
  // An axis gets as many bits as its largest offset needs, and the bits alternate from the lowest
  // up until the shorter axis runs out. For 5 x 3 the largest offsets 4 and 2 take three and two
  // bits; the last cell has index 16 + 8 = 24, hence 25 index values for 15 cells.
  const LayoutCase cases[] = {
      {"5 x 3", {{0, 0}, {5, 3}}, {0, 1, 0, 1, 0}, {0, 0, 1, 1, 2}, 25, 15,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 18, 24}},
      {"4 x 4", {{0, 0}, {4, 4}}, {0, 1, 0, 1}, {0, 0, 1, 1}, 16, 16, {}},
      {"1 x 1", {{6, -2}, {7, -1}}, {}, {}, 1, 1, {0}},
      {"1 x 8", {{0, 0}, {1, 8}}, {1, 1, 1}, {0, 1, 2}, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"8 x 2 off the origin", {{-3, 7}, {5, 9}}, {0, 1, 0, 0}, {0, 0, 1, 2}, 16, 16, {}},
  };
  for (const LayoutCase& k : cases) {
    SCOPED_TRACE(k.what);
    Converter c;
    ASSERT_TRUE(c.Init(k.box));
    ASSERT_EQ(c.GetBitCount(), static_cast<int32_t>(k.axes.size()));
    for (int b = 0; b < c.GetBitCount(); ++b) {
      EXPECT_EQ(c.GetBitAxis(b), k.axes[static_cast<size_t>(b)]) << "bit " << b;
      EXPECT_EQ(c.GetBitPosition(b), k.positions[static_cast<size_t>(b)]) << "bit " << b;
    }
    EXPECT_EQ(c.GetIndexCount(), k.index_count);
    EXPECT_EQ(c.GetCellCount(), k.cell_count);
    if (!k.walk.empty()) { EXPECT_EQ(WalkIndices(c), k.walk); }
    EXPECT_EQ(Index(c, k.box[0][0], k.box[0][1]), 0);
  }

  const Converter five = Make(0, 0, 5, 3);
  // Column offset 3 sets index bits 0 and 2, row offset 1 sets bit 1: 1 + 4 + 2 = 7.
  EXPECT_EQ(Index(five, 3, 1), 7);
  int32_t out[2];
  EXPECT_FALSE(five.IndexToCell(out, 10)) << "row offset 3 is not below 3";
  // Index 10 is binary 01010, both row bits and no column bit. The unchecked decoder returns that
  // cell although it lies outside the box.
  five.IndexToCellUnchecked(out, 10);
  EXPECT_EQ(Cell({out[0], out[1]}), Cell({0, 3}));
  EXPECT_EQ(five.NextAlongAxis(16, 0), 17);
  EXPECT_FALSE(five.IndexToCell(out, 17)) << "column offset 5";
  // Column 0 minus one borrows through the three column bits and gives 7, which is index bits 0, 2
  // and 4: 1 + 4 + 16 = 21.
  EXPECT_EQ(five.PrevAlongAxis(0, 0), 21);
  five.IndexToCellUnchecked(out, 21);
  EXPECT_EQ(out[0], 7) << "the wrap within three column bits";

  const Converter morton = Make(0, 0, 4, 4);
  EXPECT_EQ((std::vector<int64_t>{Index(morton, 0, 0), Index(morton, 1, 0), Index(morton, 2, 0), Index(morton, 3, 0)}),
            (std::vector<int64_t>{0, 1, 4, 5}));
  EXPECT_EQ((std::vector<int64_t>{Index(morton, 0, 1), Index(morton, 1, 1), Index(morton, 2, 1), Index(morton, 3, 1)}),
            (std::vector<int64_t>{2, 3, 6, 7}));

  const Converter column = Make(0, 0, 1, 8);
  for (int32_t y = 0; y < 8; ++y) EXPECT_EQ(Index(column, 0, y), y);

  // Inclusive ends build the same layout.
  Converter inclusive;
  const int32_t ends[2][2] = {{0, 0}, {4, 2}};
  ASSERT_TRUE(inclusive.InitInclusive(ends));
  EXPECT_EQ(WalkIndices(inclusive), WalkIndices(five));
  int32_t box[2][2];
  inclusive.GetBoxInclusive(box);
  EXPECT_EQ(box[1][0], 4);
  EXPECT_EQ(box[1][1], 2);
  inclusive.GetBox(box);
  EXPECT_EQ(box[1][0], 5);
  EXPECT_EQ(box[1][1], 3);
}

TEST(MixIndexConverterTest, EmptyReversedAndOverflowingBoxesAreRefused) {
  const int32_t kMax = INT32_MAX;
  const int32_t kMin = INT32_MIN;
  // The longest side accepted is 2^31 - 1, since 2^31 no longer fits int32_t. The last box shows
  // why side lengths need 64 bits: INT32_MIN - INT32_MAX is -(2^32 - 1), which would wrap to a
  // plausible side of 1 in 32 bits.
  const int32_t refused[][2][2] = {
      {{3, 0}, {3, 5}},          // no column
      {{0, 4}, {6, 2}},          // reversed rows
      {{kMin, 0}, {kMax, 1}},    // a side of 2^32 - 1
      {{-1, 0}, {kMax, 1}},      // a side of 2^31
      {{0, kMax}, {1, kMin}},    // reversed by the whole range
  };
  for (const auto& box : refused) {
    Converter c;
    EXPECT_FALSE(c.Init(box)) << box[0][0] << " " << box[0][1] << " " << box[1][0] << " " << box[1][1];
    EXPECT_EQ(c.GetIndexCount(), 0) << "a refused box describes no cell";
    int64_t index;
    int32_t cell[2];
    c.First(&index, cell);
    EXPECT_FALSE(c.Next(&index, cell));
  }
  Converter c;
  const int32_t open_end[2][2] = {{0, 0}, {kMax, 3}};
  EXPECT_FALSE(c.InitInclusive(open_end)) << "an inclusive end of 2^31 - 1 has no exclusive end";
  const int32_t whole[2][2] = {{kMin, 0}, {kMax - 1, 3}};
  EXPECT_FALSE(c.InitInclusive(whole));
  const int32_t widest[2][2] = {{0, kMin}, {kMax - 1, -2}};
  EXPECT_TRUE(c.InitInclusive(widest));
  EXPECT_EQ(c.GetCellCount(), int64_t{kMax} * kMax);
}

TEST(MixIndexConverterTest, SidesOfTwoToTheThirtyOneMinusOne) {
  const int32_t kMax = INT32_MAX;
  const int32_t kMin = INT32_MIN;
  for (const int32_t first : {0, kMin}) {
    SCOPED_TRACE(first);
    const Converter c = Make(first, first, first + (kMax - 1) + 1, first + (kMax - 1) + 1);
    EXPECT_EQ(c.GetBitCount(), 62);
    EXPECT_EQ(c.GetCellCount(), int64_t{kMax} * kMax);
    const int32_t last = first + (kMax - 1);
    const int64_t last_index = Index(c, last, last);
    EXPECT_EQ(last_index, c.GetIndexCount() - 1);
    // The last offset is 2^31 - 2 on both axes, all 31 bits set but the lowest. Those two lowest
    // bits are index bits 0 and 1, worth 3 together, so the index falls 3 short of 62 ones.
    EXPECT_EQ(last_index, (int64_t{1} << 62) - 1 - 3) << "only the lowest bit of each last offset is 0";
    const Cell probes[] = {{first, first}, {last, first}, {first, last}, {last, last},
                           {first + 12345, last - 777}, {first + (1 << 30), first + 3}};
    for (const Cell& p : probes) {
      const int64_t index = Index(c, p.x, p.y);
      int32_t out[2];
      ASSERT_TRUE(c.IndexToCell(out, index));
      EXPECT_EQ(Cell({out[0], out[1]}), p);
      // From the last column the step gives offset 2^31 - 1, which still fits the 31 bits and so
      // does not wrap; it is one past the end and has to be refused.
      const int64_t right = c.NextAlongAxis(index, 0);
      if (p.x == last) {
        EXPECT_FALSE(c.IndexToCell(out, right)) << "the step past the last column is refused";
      } else {
        ASSERT_TRUE(c.IndexToCell(out, right));
        EXPECT_EQ(Cell({out[0], out[1]}), Cell({p.x + 1, p.y}));
      }
    }
    // The walk's last step: from the cell of the largest index below the
    // last one that decodes.
    int64_t index = last_index - 1;
    // last_index ends in binary 100. The values ending in 011 and 010 give one axis the offset
    // 2^31 - 1 and do not decode, so the search stops two steps further down, at the one ending in
    // 001.
    int32_t cell[2];
    while (!c.IndexToCell(cell, index)) --index;
    ASSERT_TRUE(c.Next(&index, cell));
    EXPECT_EQ(index, last_index);
    EXPECT_EQ(Cell({cell[0], cell[1]}), Cell({last, last}));
    EXPECT_FALSE(c.Next(&index, cell));
    int32_t out[2];
    EXPECT_FALSE(c.IndexToCell(out, c.GetIndexCount()));
    EXPECT_FALSE(c.IndexToCell(out, -1));
  }
}

// The expected cell of a step along an axis: the offset moves by one and
// wraps within the axis's bits.
bool ExpectedStep(const Converter& c, const int32_t box[2][2], Cell from, int axis, int delta, Cell& to) {
  const int bits = std::popcount(static_cast<uint64_t>(c.GetAxisMask(axis)));
  const int64_t span = int64_t{1} << bits;
  const int64_t offset = (axis == 0 ? from.x : from.y) - int64_t{box[0][axis]};
  // The remainder keeps the sign of its left operand, hence the added span: offset 0 minus 1 with
  // three bits gives -1, then 7. A side of 5 refuses 7, a side of 8 accepts it as its last cell. A
  // side of one has no bits and a span of 1, so the step returns to the same cell.
  const int64_t moved = ((offset + delta) % span + span) % span;
  if (moved >= int64_t{box[1][axis]} - box[0][axis]) return false;
  to = from;
  (axis == 0 ? to.x : to.y) = static_cast<int32_t>(box[0][axis] + moved);
  return true;
}

// The ASSERT macros return from this function alone, so the caller has to ask for a fatal failure
// itself before going on to the next box.
void CheckBox(const int32_t box[2][2], std::mt19937& random) {
  Converter c;
  ASSERT_TRUE(c.Init(box));
  const int64_t w = box[1][0] - box[0][0];
  const int64_t h = box[1][1] - box[0][1];
  ASSERT_EQ(c.GetCellCount(), w * h);
  const int64_t count = c.GetIndexCount();
  ASSERT_GE(count, w * h);
  // A side of s cells gets fewer than 2s offset values, 5 getting 8 for example, so both axes
  // together stay below four times the cell count.
  ASSERT_LT(count, 4 * w * h) << "each axis wastes less than half its index values";

  // A bijection between the cells and the decodable indices.
  std::vector<char> hit(static_cast<size_t>(count), 0);
  for (int32_t y = box[0][1]; y < box[1][1]; ++y) {
    for (int32_t x = box[0][0]; x < box[1][0]; ++x) {
      const int64_t index = Index(c, x, y);
      ASSERT_GE(index, 0);
      ASSERT_LT(index, count);
      ASSERT_EQ(hit[static_cast<size_t>(index)], 0) << "two cells share index " << index;
      hit[static_cast<size_t>(index)] = 1;
      int32_t out[2];
      ASSERT_TRUE(c.IndexToCell(out, index));
      ASSERT_EQ(Cell({out[0], out[1]}), Cell({x, y}));
    }
  }
  for (int64_t index = 0; index < count; ++index) {
    int32_t out[2];
    ASSERT_EQ(c.IndexToCell(out, index), hit[static_cast<size_t>(index)] == 1) << index;
  }
  EXPECT_EQ(hit.back(), 1) << "the last index holds the last cell";

  // The walk visits every cell once, in increasing index order.
  std::vector<Cell> cells;
  const std::vector<int64_t> walk = WalkIndices(c, &cells);
  ASSERT_EQ(static_cast<int64_t>(walk.size()), w * h);
  for (size_t k = 0; k < walk.size(); ++k) {
    if (k > 0) { ASSERT_LT(walk[k - 1], walk[k]); }
    ASSERT_EQ(Index(c, cells[k].x, cells[k].y), walk[k]);
  }
  EXPECT_EQ(walk.back(), count - 1);

  // Axis steps move one cell or are refused (or wrap where the side fills
  // the axis's bits).
  for (size_t k = 0; k < cells.size(); ++k) {
    for (int axis = 0; axis < 2; ++axis) {
      for (int delta : {1, -1}) {
        const int64_t moved = delta > 0 ? c.NextAlongAxis(walk[k], axis) : c.PrevAlongAxis(walk[k], axis);
        Cell expected{};
        const bool valid = ExpectedStep(c, box, cells[k], axis, delta, expected);
        int32_t out[2];
        ASSERT_EQ(c.IndexToCell(out, moved), valid);
        if (valid) { ASSERT_EQ(Cell({out[0], out[1]}), expected); }
      }
    }
  }

  // Sub-block walks equal the whole walk filtered to the sub-block.
  std::vector<std::array<int32_t, 4>> subs = {{box[0][0], box[0][1], box[1][0], box[1][1]}};
  for (int n = 0; n < 6; ++n) {
    std::uniform_int_distribution<int32_t> ux(box[0][0], box[1][0] - 1);
    std::uniform_int_distribution<int32_t> uy(box[0][1], box[1][1] - 1);
    const int32_t xa = ux(random), xb = ux(random), ya = uy(random), yb = uy(random);
    subs.push_back({std::min(xa, xb), std::min(ya, yb), std::max(xa, xb) + 1, std::max(ya, yb) + 1});
  }
  for (const auto& s : subs) {
    const int32_t sub[2][2] = {{s[0], s[1]}, {s[2], s[3]}};
    const auto inside = [&](const Cell& p) { return p.x >= s[0] && p.x < s[2] && p.y >= s[1] && p.y < s[3]; };
    for (int fixed : {-1, 0, 1}) {
      // One walk for the whole sub-block, one per kept coordinate otherwise.
      const int32_t keep_lo = fixed == 0 ? s[0] : fixed == 1 ? s[1] : 0;
      const int32_t keep_hi = fixed == 0 ? s[2] : fixed == 1 ? s[3] : 1;
      // With no kept axis the range is 0 to 1, so the loop runs once and keep is not used.
      for (int32_t keep = keep_lo; keep < keep_hi; ++keep) {
        int32_t cell[2] = {s[0], s[1]};
        if (fixed >= 0) cell[fixed] = keep;
        // The lower corner has the smallest index of the sub-block, because raising either offset
        // raises the index, so a walk that starts there misses no cell.
        int64_t index = c.CellToIndex(cell);
        std::vector<Cell> got = {{cell[0], cell[1]}};
        while (c.NextInBox(&index, cell, sub, fixed)) {
          ASSERT_EQ(index, c.CellToIndex(cell));
          got.push_back({cell[0], cell[1]});
        }
        std::vector<Cell> expected;
        // cells is already in index order, so filtering it gives the expected order as well as the
        // expected set.
        for (const Cell& p : cells) {
          if (inside(p) && (fixed < 0 || (fixed == 0 ? p.x : p.y) == keep)) expected.push_back(p);
        }
        ASSERT_EQ(got, expected) << "sub-block " << s[0] << " " << s[1] << " " << s[2] << " " << s[3]
                                 << " fixed " << fixed << " keep " << keep;
      }
    }
  }
}

TEST(MixIndexConverterTest, EveryBoxUpToFortyCellsASide) {
  std::mt19937 random(22);
  const int32_t firsts[][2] = {{-3, 0}, {0, 7}, {7, -3}};
  for (const auto& first : firsts) {
    for (int32_t w = 1; w <= 40; ++w) {
      for (int32_t h = 1; h <= 40; ++h) {
        const int32_t box[2][2] = {{first[0], first[1]}, {first[0] + w, first[1] + h}};
        SCOPED_TRACE(testing::Message() << "box at " << first[0] << ", " << first[1] << " of " << w << " x " << h);
        CheckBox(box, random);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
