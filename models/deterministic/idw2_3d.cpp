/*
 * Instantiates the shared IDW2 definitions for DataStorage3DGeodesic and defines IDW2_3D's
 * defaulted construction, copying and destruction.
 */
#include "qeengine/idw2_3d.h"

#include "models/deterministic/idw2_impl.h"

template class qe_ns::IDW2<qe_ns::DataStorage3DGeodesic, 1, 2>;

namespace qe_ns {

IDW2_3D::IDW2_3D() = default;
IDW2_3D::IDW2_3D(const IDW2_3D& other) = default;
IDW2_3D& IDW2_3D::operator=(const IDW2_3D& other) = default;
IDW2_3D::~IDW2_3D() = default;

}  // namespace qe_ns
