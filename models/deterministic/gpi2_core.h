// GPI2Core: the fit a global polynomial model holds, the planar instance of
// the polynomial least-squares core over the model's data set, reading
// values through the model's data modificator. Hidden behind qe_ns::GPI2.
#pragma once

#include "framework/polynomial_basis_2d.h"
#include "framework/polynomial_fit.h"
#include "qeengine/data_modificator.h"

namespace qe_ns {

template <class Storage>
class GPI2Core final : public GPI2Fit<PolynomialBasis2D, Storage, DataModificator> {
 public:
  GPI2Core() = default;
};

}  // namespace qe_ns
