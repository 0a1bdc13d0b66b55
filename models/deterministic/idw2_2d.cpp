/*
 * Instantiates the shared IDW2 definitions for DataStorage2D and defines IDW2_2D's defaulted
 * construction, copying and destruction.
 */
#include "qeengine/idw2_2d.h"

#include "models/deterministic/idw2_impl.h"

template class qe_ns::IDW2<qe_ns::DataStorage2D, 1, 2>;

namespace qe_ns {

IDW2_2D::IDW2_2D() = default;
IDW2_2D::IDW2_2D(const IDW2_2D& other) = default;
IDW2_2D& IDW2_2D::operator=(const IDW2_2D& other) = default;
IDW2_2D::~IDW2_2D() = default;

}  // namespace qe_ns
