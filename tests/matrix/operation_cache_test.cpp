/*
 * Exercises the cache that remembers matrix products by the bits of their parameters and the
 * identities of their operands. A call builds a key, hashes it and either finds an entry or
 * computes and stores one; the entry holds a reference to the result and is linked into the
 * dependants of its operands. When an operand dies, those links erase the entry, which releases
 * the result and may set off further erasures. The tests follow this through key hashes, entry
 * counts, reference counts and dependant counts, then drive a small table directly to check its
 * growth, chunk size and reuse of entries.
 */
#include "matrix/operation_cache_table.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/dense_operations.h"
#include "matrix/key_hash.h"
#include "matrix/memoised_operation.h"
#include "runtime/process_values.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::HandleResult;
using qe_ns::KeyHashPath;
using qe_ns::MakeKey;
using qe_ns::MultiplyMatricesMemo;
using qe_ns::MultiplyMatrixVectorMemo;
using qe_ns::OperandField;
using qe_ns::Param;
using qe_ns::SharedMatrix;
namespace ops = qe_ns::SharedOps;

using OperationCacheTest = qe_test::MatrixSlotTest;

// Counts the live entries of the double matrix-vector table in this slot. The tests compare it
// with an earlier reading, so entries already present do not matter.
uint32_t VectorProducts(qe_ns::ContextSlot& slot) { return MultiplyMatrixVectorMemo<double>::TableOf(slot).Count(); }

// The key of MultiplyMatrixVector<double> hashes alpha's low and high words,
// A's low id word, trans and x's low id word, in that order.
TEST(OperationKeys, MultiplyMatrixVectorKeyGoldenHashOnBothPaths) {
  using Key = MultiplyMatrixVectorMemo<double>::Key;
  const Key plain(Param(1.0), OperandField{1}, Param(int32_t{0}), OperandField{2});
  const Key transposed(Param(1.0), OperandField{1}, Param(int32_t{1}), OperandField{2});
  EXPECT_EQ(plain.Hash(KeyHashPath::kTable), 0xF8FFDA47u);
  EXPECT_EQ(transposed.Hash(KeyHashPath::kTable), 0xB1C3A760u);
  // Only the low word of an identity is hashed.
  const Key other_slot(Param(1.0), OperandField{(uint64_t{7} << 56) | 1}, Param(int32_t{0}), OperandField{2});
  // The operand differs from plain only in the top byte of its identity, which the hash leaves
  // out. The two keys therefore collide, and only the full comparison separates them.
  EXPECT_EQ(other_slot.Hash(KeyHashPath::kTable), 0xF8FFDA47u);
  EXPECT_FALSE(other_slot == plain);
  // The hardware path needs SSE4.2, so it is checked only where the CPU reports it. It has to give
  // the same numbers as the table path.
  if (qe_ns::CpuSse42Flag()) {
    EXPECT_EQ(plain.Hash(KeyHashPath::kHardware), 0xF8FFDA47u);
    EXPECT_EQ(transposed.Hash(KeyHashPath::kHardware), 0xB1C3A760u);
    EXPECT_EQ(qe_ns::DefaultKeyHashPath(), KeyHashPath::kHardware);
  }
}

TEST(OperationKeys, FloatAndDoubleTwinsHashTheValueBytes) {
  // The fixed seed repeats the same bit patterns on every run. Casting raw bits also lets NaNs,
  // infinities and subnormals turn up as inputs.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t bits = rng();
    const uint32_t running = static_cast<uint32_t>(rng());
    const double d = std::bit_cast<double>(bits);
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    // The append form continues from a running checksum, while the one-argument form below starts
    // from kCrc32cStart. Both must equal the byte-wise result over the value's own bytes.
    EXPECT_EQ(qe_ns::Crc32cAppendDouble(running, d),
              qe_ns::Crc32cAppendTable(running, &bits, 8));
    EXPECT_EQ(qe_ns::Crc32cDouble(d), qe_ns::Crc32cAppendTable(qe_ns::kCrc32cStart, &bits, 8));
    const uint32_t low = static_cast<uint32_t>(bits);
    EXPECT_EQ(qe_ns::Crc32cAppendFloat(running, f), qe_ns::Crc32cAppendTable(running, &low, 4));
    EXPECT_EQ(qe_ns::Crc32cFloat(f), qe_ns::Crc32cWord(low));
    // Whole keys: both paths agree.
    const auto key = MakeKey(Param(f), OperandField{bits}, Param(static_cast<int32_t>(running)), Param(d));
    if (qe_ns::CpuSse42Flag()) {
      EXPECT_EQ(key.Hash(KeyHashPath::kTable), key.Hash(KeyHashPath::kHardware));
    }
  }
}

TEST(OperationKeys, ParametersCompareByTheirBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MakeKey(Param(0.0)) == MakeKey(Param(-0.0)));
  EXPECT_FALSE(MakeKey(Param(0.0f)) == MakeKey(Param(-0.0f)));
  // With the ordinary floating-point comparison a NaN parameter would never match its own entry,
  // and 0.0 would share one with -0.0.
  EXPECT_TRUE(MakeKey(Param(nan)) == MakeKey(Param(nan)));
  EXPECT_FALSE(MakeKey(Param(nan)) == MakeKey(Param(-nan)));
}

TEST_F(OperationCacheTest, EqualOperandsAndBitsGiveTheSameNode) {
  SharedMatrix a = Matrix<double>(2, 2, {1, 2, 3, 4});
  SharedMatrix x = Vector<double>({1, -1});
  const uint32_t before = VectorProducts(Slot());
  SharedMatrix y1 = ops::MultiplyMatrixVector<double>(a, 0, x, 2.0);
  SharedMatrix y2 = ops::MultiplyMatrixVector<double>(a, 0, x, 2.0);
  EXPECT_EQ(y1.Node(), y2.Node());
  EXPECT_EQ(y1.Node()->RefCount(), 3u) << "the entry and two callers";
  // Row by row, 2 * (1 - 2) = -2 and 2 * (3 - 4) = -2.
  EXPECT_EQ(qe_test::VectorValues<double>(y1), (std::vector<double>{-2, -2}));
  EXPECT_EQ(VectorProducts(Slot()), before + 1);

  // The same content in another node is another key.
  SharedMatrix x_again = Vector<double>({1, -1});
  SharedMatrix y3 = ops::MultiplyMatrixVector<double>(a, 0, x_again, 2.0);
  EXPECT_NE(y3.Node(), y1.Node());
  EXPECT_EQ(qe_test::VectorValues<double>(y3), qe_test::VectorValues<double>(y1));
  // The key is the identity: a change made in place is not seen.
  x.Vector<double>()[0] = 100;
  // This is still the product computed from {1, -1}. An operand has to keep its content once an
  // entry is keyed on it.
  EXPECT_EQ(ops::MultiplyMatrixVector<double>(a, 0, x, 2.0).Node(), y1.Node());
  // Other parameters, other entries.
  EXPECT_NE(ops::MultiplyMatrixVector<double>(a, 1, x, 2.0).Node(), y1.Node());
  // The three entries are the first product, the one with x_again and the one with trans 1. The
  // last stays although its returned handle is gone, because its operands are alive.
  EXPECT_EQ(VectorProducts(Slot()), before + 3);

  // The result lands in the output handle, whatever it held before.
  SharedMatrix out = Vector<double>({5});
  qe_ns::MatrixOperationCache::MultiplyMatrixVector(out, a, 0, x, 2.0, Slot());
  EXPECT_EQ(out.Node(), y1.Node());
}

TEST_F(OperationCacheTest, ZeroAndNegativeZeroAlphaAreTwoEntries) {
  SharedMatrix a = Matrix<float>(1, 1, {3});
  SharedMatrix x = Vector<float>({2});
  const auto& table = MultiplyMatrixVectorMemo<float>::TableOf(Slot());
  const uint32_t before = table.Count();
  // Both products are zero in value, but the sign bit of alpha is part of the key, so neither call
  // can be answered with the other's result.
  SharedMatrix plus = ops::MultiplyMatrixVector<float>(a, 0, x, 0.0f);
  SharedMatrix minus = ops::MultiplyMatrixVector<float>(a, 0, x, -0.0f);
  EXPECT_NE(plus.Node(), minus.Node());
  EXPECT_EQ(table.Count(), before + 2);

  SharedMatrix ad = Matrix<double>(1, 1, {3});
  SharedMatrix xd = Vector<double>({2});
  EXPECT_NE(ops::MultiplyMatrices<double>(ad, 0, ad, 1, 0.0).Node(),
            ops::MultiplyMatrices<double>(ad, 0, ad, 1, -0.0).Node());
}

TEST_F(OperationCacheTest, AnOperandGivenTwiceIsLinkedTwiceAndErasedOnce) {
  const auto& table = MultiplyMatricesMemo<float>::TableOf(Slot());
  const uint32_t before = table.Count();
  SharedMatrix c;
  {
    // The operand lives only in this block while c outlives it, so the checks after the block see
    // what the death of a leaves behind.
    SharedMatrix a = Matrix<float>(2, 2, {1, 2, 3, 4});
    c = ops::MultiplyMatrices<float>(a, 0, a, 1, 1.0f);
    // One link for each operand position, although both belong to the same entry. Erasing the
    // entry through one link must also take out the other, or the dying node would reach the
    // erased entry again.
    EXPECT_EQ(a.Node()->DependantCount(), 2u);
    EXPECT_EQ(table.Count(), before + 1);
  }
  EXPECT_EQ(table.Count(), before);
  EXPECT_EQ(c.Node()->RefCount(), 1u);
  // A times its transpose: 1 + 4 = 5, 3 + 8 = 11 and 9 + 16 = 25. The result survives because c
  // holds its own reference.
  EXPECT_EQ(qe_test::MatrixValues<float>(c), (std::vector<float>{5, 11, 11, 25}));
}

// y = A x, z = A y, w = A z: releasing x erases y's entry, which drops the
// last reference to y, whose death erases z's entry, and so on.
TEST_F(OperationCacheTest, ErasuresCascadeThroughResults) {
  // This matrix swaps the two components, so x = {1, 2} gives y = {2, 1}, z = {1, 2} and w = {2,
  // 1}.
  SharedMatrix a = Matrix<double>(2, 2, {0, 1, 1, 0});
  const uint32_t before = VectorProducts(Slot());
  SharedMatrix w;
  {
    // Locals are destroyed in reverse order, so the handles z and y go first. Their nodes live on
    // through the cache entries until x is released and starts the chain.
    SharedMatrix x = Vector<double>({1, 2});
    SharedMatrix y = ops::MultiplyMatrixVector<double>(a, 0, x, 1.0);
    SharedMatrix z = ops::MultiplyMatrixVector<double>(a, 0, y, 1.0);
    w = ops::MultiplyMatrixVector<double>(a, 0, z, 1.0);
    EXPECT_EQ(a.Node()->DependantCount(), 3u);
  }
  EXPECT_EQ(VectorProducts(Slot()), before);
  // The matrix is still alive, so its count reaches zero only if each erased entry also unlinks
  // itself from the operands that did not die.
  EXPECT_EQ(a.Node()->DependantCount(), 0u);
  EXPECT_EQ(qe_test::VectorValues<double>(w), (std::vector<double>{2, 1}));
  EXPECT_EQ(w.Node()->RefCount(), 1u);
}

TEST_F(OperationCacheTest, AThrowingKernelStoresNothing) {
  SharedMatrix a = Matrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
  SharedMatrix x = Vector<double>({1, 2});
  const uint32_t before = VectorProducts(Slot());
  SharedMatrix out = Vector<double>({7});
  const uint64_t out_id = out.Id();
  // Read after all operands and the output exist, so the difference checked below belongs to the
  // failing call alone. That call needs a vector of length 3 for the 2 by 3 matrix and gets 2.
  const uint64_t counter = Slot().counter;
  try {
    qe_ns::MatrixOperationCache::MultiplyMatrixVector(out, a, 0, x, 1.0, Slot());
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "IntelMKLMult wrong sizes");
  }
  EXPECT_EQ(VectorProducts(Slot()), before);
  EXPECT_EQ(a.Node()->DependantCount(), 0u);
  EXPECT_EQ(x.Node()->DependantCount(), 0u);
  EXPECT_EQ(out.Id(), out_id) << "the output keeps what it held";
  EXPECT_EQ(Slot().counter, counter + 1) << "one result node was made and released";
  // With trans 1 the vector is compared with the row count: this one fits.
  EXPECT_EQ(qe_test::VectorValues<double>(ops::MultiplyMatrixVector<double>(a, 1, x, 1.0)),
            (std::vector<double>{9, 12, 15}));
}

// Values of two slots whose identities share the low word fall into one
// bucket of a table and are told apart by the full comparison.
TEST_F(OperationCacheTest, EqualLowWordsOfTwoSlotsStayApart) {
  // Declared before x2, so x2 is released while its slot still exists.
  qe_ns::ContextSlotHolder other;
  SharedMatrix a = Matrix<double>(1, 1, {2});
  SharedMatrix x1 = Vector<double>({1});
  SharedMatrix x2;
  // Advance whichever counter lags until the next value of `other` has the low word of x1.
  auto low = [](uint64_t id) { return static_cast<uint32_t>(id); };
  while (low(other.Slot().counter + 1) < low(x1.Id())) ++other.Slot().counter;
  while (low(other.Slot().counter + 1) > low(x1.Id())) x1 = Vector<double>({1});
  // The next identity of a slot takes its low word from counter + 1, which the loops have brought
  // level with x1. Nothing else may be created in the other slot in between.
  x2 = qe_test::MakeVector<double>(other.Slot(), {3});
  ASSERT_EQ(low(x2.Id()), low(x1.Id()));
  ASSERT_NE(x2.Id(), x1.Id());
  const uint32_t before = VectorProducts(Slot());
  SharedMatrix y1 = ops::MultiplyMatrixVector<double>(a, 0, x1, 1.0);
  SharedMatrix y2 = ops::MultiplyMatrixVector<double>(a, 0, x2, 1.0);
  EXPECT_NE(y1.Node(), y2.Node());
  EXPECT_EQ(VectorProducts(Slot()), before + 2);
  // Both products are asked for again once the two colliding entries are in place: a lookup that
  // trusted the hash alone could return 2 for both.
  EXPECT_EQ(qe_test::VectorValues<double>(ops::MultiplyMatrixVector<double>(a, 0, x1, 1.0)), std::vector<double>{2});
  EXPECT_EQ(qe_test::VectorValues<double>(ops::MultiplyMatrixVector<double>(a, 0, x2, 1.0)), std::vector<double>{6});
  EXPECT_EQ(&y1.Slot(), &Slot()) << "results are made in the slot passed, the first operand's";
}

// A table of its own: one int32 key field, one operand, a vector result.
using TestEntry = qe_ns::CacheEntry<qe_ns::MemoKey<qe_ns::Int32Field>, HandleResult, 1>;
using TestTable = qe_ns::OperationCacheTable<TestEntry>;

// Forces the address space scale for the lifetime of the object and lifts the forced value in the
// destructor, so later tests are unaffected even when a scope is left early.
class ScaleGuard {
 public:
  explicit ScaleGuard(double scale) { qe_ns::AddressSpaceScale::ForceForTesting(scale); }
  ~ScaleGuard() { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }
};

// Returns the insertion numbers, counted from 1, at which the bucket count changed. The guard
// comes before the table so that the scale is in force when the table is built.
std::vector<int> RehashInsertions(double scale) {
  ScaleGuard guard(scale);
  TestTable table;
  std::vector<int> at;
  for (int i = 1; i <= 40; ++i) {
    const uint32_t buckets = table.BucketCount();
    const auto key = MakeKey(Param(int32_t{i}));
    table.Insert(key, key.Hash());
    if (table.BucketCount() != buckets) at.push_back(i);
  }
  return at;
}

TEST(OperationCacheTable, RehashesAtTheGrowLimit) {
  // At scale 1 the insertions 5, 9, 17 and 33 are the first beyond 4, 8, 16 and 32 entries. Scale
  // 3 starts lower, with limits of 1 and 2 before it joins the same sequence.
  EXPECT_EQ(RehashInsertions(1.0), (std::vector<int>{5, 9, 17, 33}));
  EXPECT_EQ(RehashInsertions(3.0), (std::vector<int>{2, 3, 5, 9, 17, 33}));
  ScaleGuard guard(3.0);
  TestTable table;
  for (int i = 1; i <= 5; ++i) {
    const auto key = MakeKey(Param(int32_t{i}));
    table.Insert(key, key.Hash());
  }
  EXPECT_EQ(table.BucketCount(), 32u) << "at least four buckets per entry";
  EXPECT_EQ(table.GrowLimit(), 8u);
  for (int i = 1; i <= 5; ++i) {
    const auto key = MakeKey(Param(int32_t{i}));
    // Entries inserted before a rehash must still be found afterwards, in their new buckets.
    EXPECT_NE(table.Find(key, key.Hash()), nullptr) << i;
  }
}

TEST(OperationCacheTable, ChunksStayBelow128KiB) {
  EXPECT_LT(TestTable::kEntriesPerChunk * sizeof(TestEntry), 131072u);
  // Twice the chunk would reach the limit, so a chunk is at least 64 KiB and not needlessly small.
  EXPECT_GE(2 * TestTable::kEntriesPerChunk * sizeof(TestEntry), 131072u);
  using Eigen = qe_ns::SymmetricEigenMemo<float>::Table;
  EXPECT_LT(Eigen::kEntriesPerChunk * sizeof(qe_ns::SymmetricEigenMemo<float>::Entry), 131072u);
}

TEST_F(OperationCacheTest, ErasedEntriesAreReusedAndTheTableCanBeDestroyedUnderLiveOperands) {
  SharedMatrix operand = Vector<float>({1});
  SharedMatrix result = Vector<float>({2});
  {
    TestTable table;
    for (int round = 0; round < 3; ++round) {
      SharedMatrix x = Vector<float>({0});
      const auto key = MakeKey(Param(int32_t{round}));
      TestEntry* e = table.Insert(key, key.Hash());
      e->results.value = result;
      // Insert leaves the result and the operand links to the caller. Without this link the death
      // of x at the end of the round would not erase the entry.
      x.Node()->Dependants().Append(&e->operands[0].link);
      EXPECT_EQ(table.HandedOut(), 1u) << "the erased entry comes back from the free list";
    }
    EXPECT_EQ(table.Count(), 0u);
    const auto key = MakeKey(Param(int32_t{9}));
    TestEntry* e = table.Insert(key, key.Hash());
    e->results.value = result;
    operand.Node()->Dependants().Append(&e->operands[0].link);
    // One reference is the local handle, the other the new entry's. Those taken in the three
    // rounds have been given back.
    EXPECT_EQ(result.Node()->RefCount(), 2u);
    EXPECT_EQ(table.Find(key, key.Hash()), e);
  }
  // Destroying the table erased its entry: unlinked from the operand, result released.
  EXPECT_EQ(operand.Node()->DependantCount(), 0u);
  EXPECT_EQ(result.Node()->RefCount(), 1u);
}

// A dying value erases its dependants newest first: the erased entries go
// to the free list in that order, and the free list hands out its last one.
TEST_F(OperationCacheTest, DependantsAreErasedNewestFirst) {
  TestTable table;
  TestEntry* older = nullptr;
  TestEntry* newer = nullptr;
  {
    SharedMatrix x = Vector<float>({0});
    for (int i = 0; i < 2; ++i) {
      const auto key = MakeKey(Param(int32_t{i}));
      TestEntry* e = table.Insert(key, key.Hash());
      x.Node()->Dependants().Append(&e->operands[0].link);
      (i == 0 ? older : newer) = e;
    }
  }
  EXPECT_EQ(table.Count(), 0u);
  const auto key = MakeKey(Param(int32_t{5}));
  // The newer entry is freed first and the older second, so the older one is handed out first.
  EXPECT_EQ(table.Insert(key, key.Hash()), older);
  // Inserting an equal key again yields a second entry: Insert does not look for an existing one,
  // so that is up to the caller through Find.
  EXPECT_EQ(table.Insert(key, key.Hash()), newer);
}

}  // namespace
