/*
 * Compiles the GPI2 template for two-dimensional data storage and defines the defaulted
 * constructors, assignment and destructor of GPI2_2D.
 */
#include "qeengine/gpi2_2d.h"

#include "models/deterministic/gpi2_impl.h"

template class qe_ns::GPI2<qe_ns::DataStorage2D, -1, 2>;

namespace qe_ns {

GPI2_2D::GPI2_2D() = default;
GPI2_2D::GPI2_2D(const GPI2_2D& other) = default;
GPI2_2D& GPI2_2D::operator=(const GPI2_2D& other) = default;
GPI2_2D::~GPI2_2D() = default;

}  // namespace qe_ns
