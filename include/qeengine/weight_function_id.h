// The distance kernels of the local models, by number: the host picks one
// through a model's SetWeightFunction. Ids 1 to 10 name a kernel each (the
// kernel evaluation comes with the polynomial models); any other value
// weighs every neighbour 1, as id 8 does. The values carry no names beyond
// their numbers.
#pragma once

#include <cstdint>

enum eWeightFunctionID : int32_t {
  eWeightFunction1 = 1,    // exp((A - d) / h)
  eWeightFunction2 = 2,    // exp(-(d / h)^2)
  eWeightFunction3 = 3,    // (1 - (d / h)^2)^2, 0 from h
  eWeightFunction4 = 4,    // 1 - (d / h)^2, 0 from h
  eWeightFunction5 = 5,    // smooth taper of d / h, 0 from h
  eWeightFunction6 = 6,    // (A / d)^2, no parameter
  eWeightFunction7 = 7,    // (A / d)^h
  eWeightFunction8 = 8,    // 1
  eWeightFunction9 = 9,    // exp(3 (A - d) / h)
  eWeightFunction10 = 10,  // exp(-3 (d / h)^2)
};
