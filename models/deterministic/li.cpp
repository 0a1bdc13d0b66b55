/*
 * Instantiates the LPI2 template for one argument set and defines LI's defaulted copy,
 * construction and destruction out of line.
 */
#include "qeengine/li.h"

#include "models/deterministic/lpi2_impl.h"
#include "models/deterministic/lpi2_local_fit.h"
#include "models/deterministic/lpi2_cross_validation.h"

template class qe_ns::LPI2<qe_ns::DataStorage2D, 1, 2, qe_ns::FeatureStorage2D, 0, 0>;

namespace qe_ns {

LI::LI() = default;
LI::LI(const LI& other) = default;
LI& LI::operator=(const LI& other) = default;
LI::~LI() = default;

}  // namespace qe_ns
