/*
 * Exercises the aligned containers and then the counted matrix handles built on them. The
 * container tests check block layout, empty and impossible sizes, and reuse of freed blocks across
 * threads. The handle tests run on the slot supplied by the fixture, which numbers the nodes and
 * owns the memo tables, and they follow a node from creation through sharing and caching to its
 * death. The last tests write a handle to a byte block and read it back, with BlockBytes and
 * ReadBlock as the two directions.
 */
#include "matrix/shared_matrix.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/aligned_containers.h"
#include "matrix/dense_operations.h"
#include "runtime/process_values.h"
#include "runtime/result_codes.h"
#include "support/hex_bytes.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::AlignedMatrix;
using qe_ns::AlignedVector;
using qe_ns::PackedSymmetricMatrix;
using qe_ns::SharedMatrix;
using qe_ns::StreamCursor;
using qe_test::HexBytes;
using qe_test::ToHex;

using SharedMatrixTest = qe_test::MatrixSlotTest;

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % qe_ns::EngineAlignment() == 0; }

TEST(AlignedContainers, LayoutOfBlocks) {
  EXPECT_EQ(qe_ns::EngineAlignment(), qe_ns::IntelMKLBranchInfo::Instance().alignment);

  AlignedMatrix<double> d;
  d.Resize(3, 2);
  AlignedMatrix<float> f;
  f.Resize(3, 2);
  for (const void* block : {d.Block(), f.Block()}) EXPECT_TRUE(Aligned(block));
  // Three row pointers, then the values; rows 2 elements apart.
  EXPECT_EQ(reinterpret_cast<const char*>(d.Values()), static_cast<const char*>(d.Block()) + 3 * sizeof(void*));
  EXPECT_EQ(reinterpret_cast<const char*>(f.Values()), static_cast<const char*>(f.Block()) + 3 * sizeof(void*));
  EXPECT_EQ(d[1], d.Values() + 2);
  EXPECT_EQ(f[2], f.Values() + 4);
  // Three 8-byte row pointers put the values 24 bytes into an aligned block, so 8 is the alignment
  // to rely on for them, not the engine's.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d.Values()) % 8, 0u);

  PackedSymmetricMatrix<double> p;
  p.Resize(4);
  EXPECT_TRUE(Aligned(p.Block()));
  EXPECT_EQ(p.ElementCount(), 10u);
  // Row i of the packed lower triangle follows 1 + 2 + ... + i elements. Row 3 therefore starts at
  // 6, and since each element is set to its own index below, (3, 1) reads 7, as does its mirror
  // (1, 3).
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p[i], p.Values() + i * (i + 1) / 2) << i;
  for (uint64_t i = 0; i < p.ElementCount(); ++i) p.Values()[i] = static_cast<double>(i);
  EXPECT_EQ(p.At(3, 1), 7.0);
  EXPECT_EQ(p.At(1, 3), 7.0);

  AlignedVector<float> v;
  v.Resize(5);
  EXPECT_TRUE(Aligned(v.Data()));
}

TEST(AlignedContainers, EmptySizes) {
  AlignedVector<double> v;
  v.Resize(4);
  // Resized from 4 rather than from new, so the test also shows that a block already held is given
  // up.
  v.Resize(0);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.Data(), nullptr);

  AlignedMatrix<float> m;
  m.Resize(2, 2);
  m.Resize(5, 0);
  // The shape survives without storage: 5 x 0 still reports five rows although there is no block.
  EXPECT_EQ(m.Rows(), 5u);
  EXPECT_EQ(m.Cols(), 0u);
  EXPECT_EQ(m.Block(), nullptr);
  EXPECT_EQ(m.Values(), nullptr);

  PackedSymmetricMatrix<float> p;
  p.Resize(0);
  EXPECT_EQ(p.Block(), nullptr);
}

// A size the address space cannot hold is refused as an allocation failure
// and leaves the container empty, never half-sized.
TEST(AlignedContainers, ImpossibleSizesThrowBadAllocationAndLeaveEmpty) {
  // Given a real size first, so that the failure has contents to drop.
  AlignedMatrix<double> m;
  m.Resize(2, 3);
  try {
    // About 2^64 doubles need 2^67 bytes, which a 64-bit byte count would wrap instead of holding.
    m.Resize(UINT32_MAX, UINT32_MAX);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& e) {
    // The text is compared as well as the type, hence the try block instead of EXPECT_THROW.
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  EXPECT_EQ(m.Rows(), 0u);
  EXPECT_EQ(m.Cols(), 0u);
  EXPECT_EQ(m.Block(), nullptr);

  PackedSymmetricMatrix<double> p;
  p.Resize(3);
  // This order needs about 2^63 packed elements, or 2^66 bytes.
  EXPECT_THROW(p.Resize(UINT32_MAX), std::bad_alloc);
  EXPECT_EQ(p.Order(), 0u);
  EXPECT_EQ(p.Block(), nullptr);
}

// Blocks handed out again after a free (by the thread that freed them, also
// when another thread made them) are aligned, as large as asked, and never
// share bytes with a live block: every live vector keeps its own pattern
// through random frees and allocations across the sizes of the kept classes
// and beyond.
TEST(AlignedContainers, ReusedBlocksAreAlignedLargeEnoughAndApart) {
  const uint32_t alignment = qe_ns::EngineAlignment();
  std::vector<AlignedVector<double>> live(300);
  std::vector<double> pattern(live.size(), 0.0);
  uint64_t state = 12345;
  // A linear congruential step modulo 2^64. The top 31 bits are returned because the low bits of
  // such a generator repeat after short periods; the fixed start makes every run draw the same
  // sequence.
  auto next = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  // Reports the first changed element and stops, so one overwritten block gives one failure
  // instead of hundreds.
  auto check = [&](size_t i) {
    const AlignedVector<double>& v = live[i];
    for (uint32_t k = 0; k < v.Size(); ++k) {
      if (v[k] != pattern[i]) {
        ADD_FAILURE() << "vector " << i << " of " << v.Size() << " elements changed at " << k;
        return;
      }
    }
  };
  auto churn = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const size_t i = next() % live.size();
      // The vector is checked just before its block is given up, which catches any write that
      // reached it since it was last filled.
      check(i);
      // Sizes around the class bounds (multiples of 64 bytes) up to beyond 4 KiB.
      const uint32_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 127, 511, 512, 513, 1200};
      // One round in four takes any size from 1 to 700, the others a bound from the table. Eight
      // doubles are 64 bytes, so 7, 8 and 9 straddle one bound, and 512 and 513 straddle 4096
      // bytes.
      const uint32_t n = next() % 4 == 0 ? 1 + next() % 700 : sizes[next() % std::size(sizes)];
      live[i].Resize(n);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(live[i].Data()) % alignment, 0u);
      // Patterns are whole numbers from 1 to 250: exact in a double, so the plain comparison in
      // check is enough, and never 0, so zeroed memory does not pass for intact contents.
      pattern[i] = static_cast<double>(1 + next() % 250);
      for (uint32_t k = 0; k < n; ++k) live[i][k] = pattern[i];
    }
  };
  churn(20000);
  // Blocks made here, freed on another thread, then churned there.
  std::thread other([&]() {
    for (size_t i = 0; i < live.size(); i += 2) live[i].Clear();
    churn(20000);
  });
  // Both threads use live, pattern and state by reference without a lock, so this thread must wait
  // here before it churns again.
  other.join();
  churn(20000);
  for (size_t i = 0; i < live.size(); ++i) check(i);
}

TEST_F(SharedMatrixTest, IdentitiesComeFromTheSlotCounter) {
  SharedMatrix a;
  a.CreateVectorNode<double>(Slot());
  SharedMatrix b;
  b.CreateMatrixNode<float>(Slot());
  EXPECT_EQ(b.Id(), a.Id() + 1);
  // The top byte of an identity is the slot's id, and the counter runs in the 56 bits below it.
  EXPECT_EQ(a.Id() >> 56, Slot().id);
  EXPECT_EQ(&a.Slot(), &Slot());
  EXPECT_EQ(a.Node()->RefCount(), 1u);
  EXPECT_EQ(a.Vector<double>().Size(), 0u);
  EXPECT_EQ(a.Node()->DependantCount(), 0u);
  const uint64_t old = b.Id();
  // The handle already holds a node; creating another replaces it and draws a fresh number.
  b.CreatePackedNode<double>(Slot());
  EXPECT_GT(b.Id(), old) << "a new node, never an old identity";
}

TEST_F(SharedMatrixTest, CopiesShareTheNodeAndSelfAssignmentKeepsIt) {
  SharedMatrix a = Vector<float>({1, 2});
  SharedMatrix b = a;
  EXPECT_EQ(a.Node(), b.Node());
  EXPECT_EQ(a.Node()->RefCount(), 2u);
  SharedMatrix& alias = a;
  // Assignment to itself through a reference, then from another handle on the same node: both must
  // leave the count at 2, so taking and releasing have to balance.
  a = alias;
  a = b;
  EXPECT_EQ(a.Node()->RefCount(), 2u);
  b.Reset();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(a.Node()->RefCount(), 1u);
  // A move hands over the reference instead of adding one, so the count stays 1 and the source
  // ends empty.
  SharedMatrix moved = std::move(a);
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): the move is what is tested
  EXPECT_EQ(moved.Node()->RefCount(), 1u);
  EXPECT_EQ(qe_test::VectorValues<float>(moved), (std::vector<float>{1, 2}));
}

TEST_F(SharedMatrixTest, TypedAccessRefusesAnotherKindOrAnEmptyHandle) {
  SharedMatrix v = Vector<float>({1});
  EXPECT_THROW(v.Vector<double>(), std::logic_error);
  EXPECT_THROW(v.Matrix<float>(), std::logic_error);
  EXPECT_THROW(v.Packed<float>(), std::logic_error);
  EXPECT_THROW(SharedMatrix().Vector<float>(), std::logic_error);
  EXPECT_THROW(SharedMatrix().Id(), std::logic_error);
}

// The values of a cached result outlive the operands it was computed from,
// and the operand's death removes the cache entries from both tables.
TEST_F(SharedMatrixTest, DeathOfAnOperandErasesItsEntriesAndKeepsTheResults) {
  // The tables belong to the slot, so the counts are compared with these starting values and not
  // with zero.
  const uint32_t products_before = qe_ns::MultiplyMatrixVectorMemo<double>::TableOf(Slot()).Count();
  const uint32_t matrix_products_before = qe_ns::MultiplyMatricesMemo<double>::TableOf(Slot()).Count();
  SharedMatrix a = Matrix<double>(2, 2, {1, 2, 3, 4});
  SharedMatrix y;
  SharedMatrix c;
  {
    SharedMatrix x = Vector<double>({1, 1});
    y = qe_ns::SharedOps::MultiplyMatrixVector<double>(a, 0, x, 1.0);
    // The flag 1 transposes the second operand, giving A times its transpose: 1 + 4 = 5, 3 + 8 =
    // 11 and 9 + 16 = 25.
    c = qe_ns::SharedOps::MultiplyMatrices<double>(a, 0, a, 1, 1.0);
    EXPECT_EQ(x.Node()->DependantCount(), 1u);
    // One dependant comes from the product with x and two from the matrix product, where a stands
    // on both sides.
    EXPECT_EQ(a.Node()->DependantCount(), 3u);
  }
  // The end of x removed the vector product's entry and also its registration with a, which leaves
  // the two of the matrix product.
  EXPECT_EQ(a.Node()->DependantCount(), 2u);
  EXPECT_EQ(qe_ns::MultiplyMatrixVectorMemo<double>::TableOf(Slot()).Count(), products_before);
  // With the entry gone, y is the only holder of its result.
  EXPECT_EQ(y.Node()->RefCount(), 1u);
  EXPECT_EQ(qe_test::VectorValues<double>(y), (std::vector<double>{3, 7}));
  a.Reset();
  EXPECT_EQ(qe_ns::MultiplyMatricesMemo<double>::TableOf(Slot()).Count(), matrix_products_before);
  EXPECT_EQ(qe_test::MatrixValues<double>(c), (std::vector<double>{5, 11, 11, 25}));
}

// Runs the writer twice: without a cursor it only counts the bytes, then it writes into a buffer
// of exactly that size. Equal counts and no bytes left show that both passes agree.
std::vector<uint8_t> BlockBytes(SharedMatrix& handle, qe_ns::ContextSlot& slot) {
  uint32_t size = 0;
  EXPECT_EQ(SharedMatrix::SaveLoadOptionalMatrix(handle, nullptr, &size, qe_ns::kStreamWrite, slot), 0);
  std::vector<uint8_t> bytes(size);
  StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t counted = 0;
  EXPECT_EQ(SharedMatrix::SaveLoadOptionalMatrix(handle, &cursor, &counted, qe_ns::kStreamWrite, slot), 0);
  EXPECT_EQ(counted, size);
  EXPECT_EQ(cursor.Left(), 0u);
  return bytes;
}

// Returns the reader's code unchanged, so callers can test refusals too; left, if given, receives
// the number of unread bytes.
int ReadBlock(SharedMatrix& handle, const std::vector<uint8_t>& bytes, qe_ns::ContextSlot& slot,
              size_t* left = nullptr) {
  StreamCursor cursor = StreamCursor::ForReading(bytes.data(), bytes.size());
  uint32_t counted = 0;
  const int code = SharedMatrix::SaveLoadOptionalMatrix(handle, &cursor, &counted, qe_ns::kStreamRead, slot);
  if (left != nullptr) *left = cursor.Left();
  return code;
}

TEST_F(SharedMatrixTest, OptionalMatrixBlockGoldenBytes) {
  SharedMatrix empty;
  EXPECT_EQ(ToHex(BlockBytes(empty, Slot())), "01");

  SharedMatrix m = Matrix<double>(1, 2, {1.0, std::numeric_limits<double>::infinity()});
  const std::vector<uint8_t> bytes = BlockBytes(m, Slot());
  // A flag byte 00 for a present matrix, rows and columns as little-endian 32-bit numbers, then
  // the doubles: 1 + 4 + 4 + 16 = 25 bytes. The infinity is already stored as a NaN, since its
  // mantissa bits are not all zero. An empty handle is the single byte 01.
  EXPECT_EQ(ToHex(bytes), ToHex(HexBytes("00 01000000 02000000 000000000000F03F 010000000000F07F")));
  EXPECT_EQ(bytes.size(), 25u);

  // Reading gives a new node even when the handle held one; the stored
  // non-finite value comes back as NaN.
  SharedMatrix loaded = Vector<double>({9});
  const uint64_t old_id = loaded.Id();
  // Starts at 1 so that the 0 below must come from the reader.
  size_t left = 1;
  ASSERT_EQ(ReadBlock(loaded, bytes, Slot(), &left), 0);
  EXPECT_EQ(left, 0u);
  EXPECT_GT(loaded.Id(), old_id);
  ASSERT_EQ(loaded.Matrix<double>().Rows(), 1u);
  ASSERT_EQ(loaded.Matrix<double>().Cols(), 2u);
  EXPECT_EQ(loaded.Matrix<double>()[0][0], 1.0);
  EXPECT_TRUE(std::isnan(loaded.Matrix<double>()[0][1]));

  // The flag 01 empties a handle that held a matrix.
  ASSERT_EQ(ReadBlock(loaded, HexBytes("01"), Slot()), 0);
  EXPECT_TRUE(loaded.Empty());

  // Sizes without values: no values follow.
  SharedMatrix flat = Matrix<double>(3, 0, {});
  EXPECT_EQ(ToHex(BlockBytes(flat, Slot())), "00 03 00 00 00 00 00 00 00");
  SharedMatrix back;
  ASSERT_EQ(ReadBlock(back, HexBytes("00 03000000 00000000"), Slot()), 0);
  EXPECT_EQ(back.Matrix<double>().Rows(), 3u);
  EXPECT_EQ(back.Matrix<double>().Cols(), 0u);
}

// The block comes from files: every short or oversized block is refused with
// 29, and sizes are checked against the bytes left before anything is
// allocated (the new node stays empty).
TEST_F(SharedMatrixTest, OptionalMatrixBlockRefusesBadBlocks) {
  SharedMatrix m = Matrix<double>(1, 2, {1.0, 2.0});
  const std::vector<uint8_t> good = BlockBytes(m, Slot());
  for (size_t length = 0; length < good.size(); ++length) {
    SharedMatrix h;
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(ReadBlock(h, cut, Slot()), qe_ns::kStreamMismatch) << length;
  }
  struct Case {
    const char* hex;
    const char* what;
  };
  // The sizes are chosen to defeat narrow products. 65536 x 65536 is 2^32, which is 0 in 32 bits
  // and would seem to need no values; (2^32 - 1) squared is 1 in 32 bits and would match the
  // single value that follows.
  const Case cases[] = {
      {"00 FFFFFFFF FFFFFFFF", "rows = cols = 2^32 - 1"},
      {"00 FFFFFFFF FFFFFFFF 0000000000000000", "one value of 2^64 - 2^33 + 1"},
      {"00 00000100 00000100", "2^32 values"},
      {"00 01000000 02000000 000000000000F03F", "one value short"},
      {"02", "flag neither 0 nor 1"},
  };
  for (const Case& c : cases) {
    SharedMatrix h;
    EXPECT_EQ(ReadBlock(h, HexBytes(c.hex), Slot()), qe_ns::kStreamMismatch) << c.what;
    // A refused read may leave the handle empty or holding a new node; in the second case the node
    // must have no size and no block.
    if (!h.Empty()) {
      EXPECT_EQ(h.Matrix<double>().Block(), nullptr) << c.what;
      EXPECT_EQ(h.Matrix<double>().Rows(), 0u) << c.what;
    }
  }
}

TEST_F(SharedMatrixTest, OptionalMatrixBlockWithBothModeBitsKeepsTheHandle) {
  SharedMatrix m = Matrix<double>(1, 1, {4.0});
  const uint64_t id = m.Id();
  std::vector<uint8_t> bytes(17);
  StreamCursor cursor(bytes.data(), bytes.size());
  // With both bits set the block is written, 1 + 4 + 4 + 8 = 17 bytes, and the unchanged identity
  // shows that no new node was made. The byte count may be null here.
  EXPECT_EQ(SharedMatrix::SaveLoadOptionalMatrix(m, &cursor, nullptr, qe_ns::kStreamWrite | qe_ns::kStreamRead,
                                                 Slot()),
            0);
  EXPECT_EQ(m.Id(), id);
  EXPECT_EQ(ToHex(bytes), ToHex(HexBytes("00 01000000 01000000 0000000000001040")));
}

}  // namespace
