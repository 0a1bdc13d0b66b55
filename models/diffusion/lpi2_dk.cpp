/*
 * Compiles the two lattice fits once, from the implementation headers; files that see only their
 * extern declarations link against these.
 */
#include "models/diffusion/lpi2_dk.h"

#include "models/deterministic/lpi2_impl.h"
#include "models/deterministic/lpi2_local_fit.h"
#include "models/deterministic/lpi2_cross_validation.h"

template class qe_ns::LPI2<share_ns::DataRasterStorage, 1, 2, qe_ns::CellSegments, 1, 1>;
template class qe_ns::LPI2<share_ns::DataRasterStorage, 1, 2, qe_ns::CellSegments, 2, 1>;
