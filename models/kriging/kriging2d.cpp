/*
 * Defines the constructors, copy assignment and destructor of Kriging2D, all defaulted, outside
 * its class.
 */
#include "qeengine/kriging2d.h"

namespace qe_ns {

Kriging2D::Kriging2D() = default;
Kriging2D::Kriging2D(const Kriging2D& other) = default;
Kriging2D& Kriging2D::operator=(const Kriging2D& other) = default;
Kriging2D::~Kriging2D() = default;

}  // namespace qe_ns
