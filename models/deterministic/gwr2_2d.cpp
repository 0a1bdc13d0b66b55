// The one instance of qe_ns::GWR2 and its final class.
#include "qeengine/gwr2_2d.h"

#include "models/deterministic/gwr2_model_impl.h"
#include "models/deterministic/gwr2_local_fit_impl.h"
#include "models/deterministic/gwr2_cross_validation_impl.h"

namespace qe_ns {

template class GWR2<DataStorage2D, -1, 2>;

GWR22D::GWR22D() = default;
GWR22D::GWR22D(const GWR22D& other) = default;
GWR22D& GWR22D::operator=(const GWR22D& other) = default;
GWR22D::~GWR22D() = default;

}  // namespace qe_ns
