// Limits of the float and double ranges that the transformations clamp to,
// written as the doubles the tables compare with.
#pragma once

namespace qe_ns {

// The largest float, as a double: the score of probability 0 or 1 and the
// upper limit of back-transformed values.
inline constexpr double kLargestFloat = 3.4028234663852886e38;
// The smallest normal float.
inline constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
// The smallest normal double.
inline constexpr double kSmallestNormalDouble = 2.2250738585072014e-308;

}  // namespace qe_ns
