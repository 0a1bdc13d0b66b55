// The kernel a local model weighs its neighbours by, chosen by the host by
// number. The numbers are the whole vocabulary: a value outside 1..10 is
// accepted and behaves like the uniform weight 8.
#pragma once

#include <cstdint>

namespace qe_ns {

enum eWeightFunctionID : int32_t {
  kWeightExponential = 1,        // exp((A - d) / h)
  kWeightGaussian = 2,           // exp(-(d / h)^2)
  kWeightQuartic = 3,            // (1 - (d / h)^2)^2 inside h
  kWeightEpanechnikov = 4,       // 1 - (d / h)^2 inside h
  kWeightSmoothTaper = 5,        // the smooth taper of d / h inside h
  kWeightInverseSquare = 6,      // (A / d)^2
  kWeightInversePower = 7,       // (A / d)^h
  kWeightUniform = 8,            // 1
  kWeightSteepExponential = 9,   // exp(3 (A - d) / h)
  kWeightSteepGaussian = 10,     // exp(-3 (d / h)^2)
};

}  // namespace qe_ns
