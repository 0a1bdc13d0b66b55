/*
 * Checks that the array stores and returns its elements at sizes around the own-pages threshold,
 * and that moves hand over the block itself and leave the source empty.
 */
#include "runtime/large_double_array.h"

#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::LargeDoubleArray;

TEST(LargeDoubleArray, HoldsEveryElementOnBothSidesOfTheOwnPagesSize) {
  constexpr size_t kPagesElements = LargeDoubleArray::kOwnPagesBytes / sizeof(double);
  // kPagesElements is the threshold in elements, so the sizes lie just below, at and above it; 513
  // extra doubles are 4104 bytes, just over a 4096-byte page.
  for (const size_t n : {size_t{1}, kPagesElements - 1, kPagesElements, kPagesElements + 513, 3 * kPagesElements}) {
    LargeDoubleArray array(n);
    ASSERT_TRUE(array) << n;
    for (size_t i = 0; i < n; ++i) array[i] = static_cast<double>(i) * 0.5;
    bool same = true;
    for (size_t i = 0; i < n; ++i) same = same && array.get()[i] == static_cast<double>(i) * 0.5;
    EXPECT_TRUE(same) << n;
  }
}

TEST(LargeDoubleArray, MovesOwnershipAndRefusesSizesBeyondTheAddressSpace) {
  LargeDoubleArray none(0);
  EXPECT_FALSE(none);
  std::vector<LargeDoubleArray> arrays;
  // The second size is a byte count used as an element count, which makes it eight times the
  // threshold.
  for (const size_t n : {size_t{16}, LargeDoubleArray::kOwnPagesBytes}) {
    LargeDoubleArray array(n);
    array[n - 1] = 7.0;
    double* const data = array.get();
    arrays.push_back(std::move(array));
    EXPECT_FALSE(array);  // NOLINT(bugprone-use-after-move): the move empties it
    EXPECT_EQ(arrays.back().get(), data);
    EXPECT_EQ(arrays.back()[n - 1], 7.0);
  }
  // Assigning over an array gives its block back and takes the other's.
  arrays[0] = std::move(arrays[1]);
  EXPECT_EQ(arrays[0][LargeDoubleArray::kOwnPagesBytes - 1], 7.0);
  EXPECT_FALSE(arrays[1]);
  // Almost 2^62 elements of eight bytes exceed what a 64-bit size_t can count.
  EXPECT_THROW(LargeDoubleArray(std::numeric_limits<size_t>::max() / 4), std::bad_alloc);
}

}  // namespace
