// The triangular lattice of a contour build, derived from the builder's
// extents, resolution and quality settings.
//
// Positions (i, j) are 64-bit lattice units; a position maps to model
// coordinates as x = x0 + i ux, y = y0 - j uy (on the sphere: longitude and
// latitude in degrees). The working frame starts at (i0, j0) and spans wI by
// wJ units; tiles are tileSize units a side with m node steps along each.
#pragma once

#include <cstdint>

#include "qeengine/contour_builder.h"

namespace qe_ns {

struct ContourLattice {
  bool spheroid = false;
  double angularScale = 1.0;
  double x0 = 0.0, y0 = 0.0, ux = 0.0, uy = 0.0;
  int64_t i0 = 0, j0 = 0, wI = 0, wJ = 0;
  int64_t tileSize = 0;  // T
  int64_t m = 0;         // node steps along a tile side
  int64_t parity = 0;
  int64_t zoom = 1;
  int64_t nodeStep = 0;  // N, node spacing in units
};

// Envelope helpers: emptiness (minimum x NaN), equality with two empties
// equal, and the intersection (empty when the two do not meet).
bool IsEmpty(const R8Envelope& e);
bool SameEnvelope(const R8Envelope& a, const R8Envelope& b);
R8Envelope Intersect(const R8Envelope& a, const R8Envelope& b);

// A snapped to the lattice of B's corner with steps dx, dy (grown to whole
// steps); quotients within 1e-9 of an integer count as that integer, so a
// snapped envelope snaps to itself.
R8Envelope SnapEnvelopeToLattice(const R8Envelope& a, const R8Envelope& b, double dx, double dy);

// The planar lattice: snaps builder.originalExtent; box is the data box
// (QueryOriginalDataBox), workers the worker count. 0 or 1.
int DerivePlanarLattice(ContourBuilder& builder, const R8Envelope& box, uint32_t workers, ContourLattice& out);

// The lattice on the sphere over the clip envelope, angular scale s radians
// per model unit. 0 or 1.
int DeriveSphereLattice(const ContourBuilder& builder, const R8Envelope& clip, double s, ContourLattice& out);

// The largest node count of a tile the builder accepts (2^32 - 1).
bool TileNodeCountFits(int64_t rows);

}  // namespace qe_ns
