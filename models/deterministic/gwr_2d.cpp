/*
 * Defines the special members out of line, each one defaulted.
 */
#include "qeengine/gwr_2d.h"

namespace qe_ns {

GWR2D::GWR2D() = default;
GWR2D::GWR2D(const GWR2D& other) = default;
GWR2D& GWR2D::operator=(const GWR2D& other) = default;
GWR2D::~GWR2D() = default;

}  // namespace qe_ns
