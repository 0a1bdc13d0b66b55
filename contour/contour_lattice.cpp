/*
 * Turns a builder's extents, resolution and quality into the integer lattice that tiles are laid
 * on, with one routine for the plane and one for the sphere. The planar routine settles the cell
 * size, then the unit, then the tile size, and last the snapped frame, because aligning a frame to
 * tiles needs the tile size. It also snaps builder.originalExtent, so the builder may have changed
 * even when an error is returned. The sphere routine leaves the builder alone and doubles its step
 * until the frame is small enough.
 */
#include "contour/contour_lattice.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo42 = 4398046511104.0;
constexpr int64_t kTwo42Int = int64_t{1} << 42;
// Beyond this a quotient does not fit the 64-bit lattice arithmetic.
constexpr double kLimit = 4.0e18;
const double kSqrt3 = std::sqrt(3.0);

bool Finite(const R8Envelope& e) {
  return std::isfinite(e.minX) && std::isfinite(e.minY) && std::isfinite(e.maxX) && std::isfinite(e.maxY);
}

// A quotient within 1e-9 of an integer is that integer.
double Settled(double q) {
  const double r = std::nearbyint(q);
  return std::fabs(q - r) <= 1e-9 ? r : q;
}

// Rounds half up, so 2.5 gives 3 and -2.5 gives -2. The negated test also refuses NaN; out keeps
// its old value on failure.
bool Nearest(double v, int64_t& out) {
  const double r = std::floor(v + 0.5);
  if (!(std::fabs(r) < kLimit)) return false;
  out = static_cast<int64_t>(r);
  return true;
}

int HighestBit(uint64_t v) { return 63 - std::countl_zero(v); }

}  // namespace

bool IsEmpty(const R8Envelope& e) { return std::isnan(e.minX); }

bool SameEnvelope(const R8Envelope& a, const R8Envelope& b) {
  if (IsEmpty(a) || IsEmpty(b)) return IsEmpty(a) && IsEmpty(b);
  return a.minX == b.minX && a.minY == b.minY && a.maxX == b.maxX && a.maxY == b.maxY;
}

R8Envelope Intersect(const R8Envelope& a, const R8Envelope& b) {
  if (IsEmpty(a) || IsEmpty(b)) return {kNaN, kNaN, kNaN, kNaN};
  const R8Envelope r{std::max(a.minX, b.minX), std::max(a.minY, b.minY), std::min(a.maxX, b.maxX),
                     std::min(a.maxY, b.maxY)};
  if (!(r.minX <= r.maxX && r.minY <= r.maxY)) return {kNaN, kNaN, kNaN, kNaN};
  return r;
}

R8Envelope SnapEnvelopeToLattice(const R8Envelope& a, const R8Envelope& b, double dx, double dy) {
  const auto whole = [](double v) { return static_cast<double>(static_cast<int64_t>(v)); };
  // The left and top edges move outwards first, and the step counts are taken from the moved
  // edges. With B at 0, a step of 2 and A from 3 to 7, x1 is 2, nx is ceil(5 / 2) = 3 and the
  // result runs from 2 to 8.
  const double x1 = whole(std::floor(Settled((a.minX - b.minX) / dx))) * dx + b.minX;
  const double y2 = whole(std::ceil(Settled((a.maxY - b.maxY) / dy))) * dy + b.maxY;
  const double nx = whole(std::ceil(Settled((a.maxX - x1) / dx)));
  const double ny = whole(std::ceil(Settled((y2 - a.minY) / dy)));
  return {x1, y2 - ny * dy, x1 + nx * dx, y2};
}

// At most 92681 rows pass, which is 4294930221 nodes. The bound of 2^20 is tested first so that
// the product cannot overflow.
bool TileNodeCountFits(int64_t rows) {
  return rows > 0 && rows < (int64_t{1} << 20) && rows * (rows + 1) / 2 < (int64_t{1} << 32);
}

int DerivePlanarLattice(ContourBuilder& builder, const R8Envelope& box, uint32_t workers, ContourLattice& out) {
  const R8Envelope& view = builder.outputExtent;
  if (IsEmpty(box) || !Finite(box)) return kUnspecifiedError;
  const double w = box.maxX - box.minX, h = box.maxY - box.minY;
  if (w < 0.0 || h < 0.0 || (w == 0.0 && h == 0.0)) return kUnspecifiedError;

  // Zoom: a view that is a small part of the data box gets a finer lattice.
  const double ratio = (w * h) / ((view.maxX - view.minX) * (view.maxY - view.minY));
  R8Envelope frame = builder.originalExtent;
  int64_t zoom = 1;
  if (ratio >= 4.0 && builder.refineOnZoom) {
    frame = view;
    // The root turns the ratio of areas into one of sides, and its highest power of two becomes
    // the zoom: a ratio of 100 gives 10, k = 3 and zoom 8.
    const double root = std::floor(std::sqrt(ratio));
    const int k = root >= 9.0e18 ? 42 : std::min(42, HighestBit(static_cast<uint64_t>(root)));
    zoom = int64_t{1} << k;
  }

  const double extent = w / h >= 0.05 ? w : h;
  double cell = extent / builder.resolutionX * builder.quality;
  if (!(std::isfinite(cell) && cell > 0.0)) return kUnspecifiedError;
  if (builder.snapToPowerOfTwo) {
    const double count = std::floor(extent / cell + 0.5);
    if (!(count < kLimit)) return kUnspecifiedError;
    const uint64_t n = count < 1.0 ? 1 : static_cast<uint64_t>(count);
    const int k = HighestBit(n);
    const uint64_t lower = uint64_t{1} << k;
    // The lower power wins only when strictly nearer: n = 12 gives 16.
    const uint64_t p = (n - lower < (lower << 1) - n) ? lower : (lower << 1);
    cell = extent / static_cast<double>(p);
  }
  const double d = cell / static_cast<double>(zoom);
  // Height of an equilateral triangle of side d, the distance between node rows. Every other row
  // is shifted by half a step, so the pattern repeats after two rows and vertical snapping goes by
  // 2 h3.
  const double h3 = d * kSqrt3 / 2.0;

  if (!SameEnvelope(builder.originalExtent, box)) {
    builder.originalExtent = SnapEnvelopeToLattice(builder.originalExtent, box, d, 2.0 * h3);
  }
  // frame was copied before the snap above, so unless it equals the box it is still unsnapped
  // here. That is enough to size the tiles; its own snap follows once m is known.
  R8Envelope working = SameEnvelope(frame, box) ? builder.originalExtent : frame;

  // Lattice unit: a power-of-two fraction of the cell, so that every node
  // spacing of every zoom level is a whole number of units.
  const double span = w > h ? w : h * 2.0 / kSqrt3;
  const double scaled = span * 128.0 / cell;
  if (!(scaled < kLimit)) return kUnspecifiedError;
  // p becomes the power of two just above scaled, and a cell is 2^42 / p units. With scaled =
  // 12800, k is 13, p is 2^14 and a cell has 2^28 units; zoom 4 then leaves n = 2^26.
  const int k = scaled >= 1.0 ? HighestBit(static_cast<uint64_t>(scaled)) : -1;
  const int64_t p = int64_t{1} << (k + 1);
  const double ux = static_cast<double>(p) * cell / kTwo42;
  const double uy = ux * kSqrt3 / 2.0;
  const int64_t n = kTwo42Int / p / zoom;
  if (n < 4) return kUnspecifiedError;

  int64_t a0, a1, b0, b1;
  if (!Nearest((working.maxX - box.minX) / ux, a1) || !Nearest((working.minX - box.minX) / ux, a0) ||
      !Nearest((box.maxY - working.minY) / uy, b1) || !Nearest((box.maxY - working.maxY) / uy, b0)) {
    return kUnspecifiedError;
  }
  const double wu = static_cast<double>(a1 - a0), hu = static_cast<double>(b1 - b0);
  const uint32_t threads = workers == 0 ? 1 : workers;
  // A tile is a triangle as wide as it is high in units, so its area is t^2 / 2. Solving for t
  // gives a side that cuts the frame into about this many tiles.
  const double tiles = std::max(16.0, std::ceil(2.0 * threads));
  // In double: 2 wu hu is near 2^69 for a square box.
  const double t0 = std::floor(std::sqrt(2.0 * wu * hu / tiles) + 0.5);
  if (!(t0 >= 0.0 && t0 < kLimit)) return kUnspecifiedError;
  const int64_t t0i = static_cast<int64_t>(t0);
  // Rounded up to whole node steps: t0i = 1000 with n = 256 gives m = 4. The check on m + 4 allows
  // for the rows SetUpTile adds in a filled build.
  const int64_t m = (t0i + n - 1) / n;
  if (m <= 0 || !TileNodeCountFits(m + 4) || m > kLimit / static_cast<double>(n)) return kUnspecifiedError;

  if (!SameEnvelope(frame, box)) {
    const double dx = builder.alignToTiles ? static_cast<double>(m) * d : d;
    const double dy = builder.alignToTiles ? 2.0 * h3 * static_cast<double>(m) : 2.0 * h3;
    working = SnapEnvelopeToLattice(frame, box, dx, dy);
  }
  // Measured again, since the snap may have grown the frame.
  int64_t i1, j1;
  if (!Nearest((working.minX - box.minX) / ux, out.i0) || !Nearest((box.maxY - working.maxY) / uy, out.j0) ||
      !Nearest((working.maxX - box.minX) / ux, i1) || !Nearest((box.maxY - working.minY) / uy, j1)) {
    return kUnspecifiedError;
  }
  out.spheroid = false;
  out.angularScale = 1.0;
  out.wI = i1 - out.i0;
  out.wJ = j1 - out.j0;
  out.x0 = box.minX;
  out.y0 = box.maxY;
  out.ux = ux;
  out.uy = uy;
  out.parity = 0;
  out.zoom = zoom;
  out.nodeStep = n;
  out.m = m;
  out.tileSize = m * n;
  if (out.wI <= 0 || out.wJ <= 0) return kUnspecifiedError;
  return 0;
}

int DeriveSphereLattice(const ContourBuilder& builder, const R8Envelope& clip, double s, ContourLattice& out) {
  const double toDegrees = s * 180.0 / M_PI;
  const double lon0 = clip.minX * toDegrees, lon1 = clip.maxX * toDegrees;
  const double top = clip.maxY * toDegrees, bottom = clip.minY * toDegrees;
  // Colatitudes, the latitudes held to the poles.
  const double c0 = 90.0 - std::min(top, 90.0), c1 = 90.0 - std::max(bottom, -90.0);
  if (!(lon0 < lon1) || !(c0 < c1) || !std::isfinite(lon0) || !std::isfinite(lon1)) return kUnspecifiedError;
  const double reach = std::max({std::fabs(c0), std::fabs(c1), std::fabs(lon0), std::fabs(lon1)});

  const R8Envelope& extent = builder.originalExtent;
  const double c = builder.refineOnZoom ? builder.cellSize
                                        : std::max((extent.maxY - extent.minY) / (builder.resolutionY + 1.0),
                                                   (extent.maxX - extent.minX) / (builder.resolutionX + 1.0));
  const double q = builder.quality * 0.25 * c;
  if (!(std::isfinite(q) && q > 0.0)) return kUnspecifiedError;
  // Held to at most 1, and above zero so that ilogb gets a normal number. v is the power of two at
  // or below it: 0.25 for 0.3.
  const double wanted = std::max(std::min(q * toDegrees / 72.0 * 64.0, 1.0), DBL_MIN);
  double v = std::ldexp(1.0, std::ilogb(wanted));
  while (reach > v * (72.0 / 64.0) * kTwo42) {
    if (v == 1.0) return kUnspecifiedError;
    v *= 2.0;
  }
  for (;;) {
    // At v = 1 a tile of 64 steps is 72 degrees wide and 60 high, and halving v halves both. The
    // frame grows outwards to half tiles in longitude and whole tiles in colatitude: from -100
    // degrees, floor(-100 / 36) = -3 gives fi0 = -96.
    const double dx = v * 72.0 / 64.0, dy = v * 60.0 / 64.0;
    const double fi0 = std::floor(lon0 / (32.0 * dx)) * 32.0, fj0 = std::floor(c0 / (64.0 * dy)) * 64.0;
    const double fi1 = std::ceil(lon1 / (32.0 * dx)) * 32.0, fj1 = std::ceil(c1 / (64.0 * dy)) * 64.0;
    if (!(std::fabs(fi0) < kLimit && std::fabs(fi1) < kLimit && std::fabs(fj0) < kLimit && std::fabs(fj1) < kLimit)) {
      if (v == 1.0) return kUnspecifiedError;
      v *= 2.0;
      continue;
    }
    const int64_t i0 = static_cast<int64_t>(fi0), j0 = static_cast<int64_t>(fj0);
    const int64_t i1 = static_cast<int64_t>(fi1), j1 = static_cast<int64_t>(fj1);
    if (i1 <= i0 || j1 <= j0) return kUnspecifiedError;
    // A frame of 4096 steps or more either way gets a coarser lattice. v stays a power of two no
    // greater than 1, so the exact comparison with 1 ends the loop.
    if (std::max(i1 - i0, j1 - j0) < 4096) {
      out.spheroid = true;
      out.angularScale = s;
      // Ties a tile's orientation to its absolute place on the sphere rather than to the frame's
      // corner, so another clip envelope with the same step meets the same triangles.
      out.parity = ((i0 / 32) ^ (j0 / 64)) & 1;
      out.i0 = i0 * 4;
      out.j0 = j0 * 4;
      out.wI = (i1 - i0) * 4;
      out.wJ = (j1 - j0) * 4;
      out.ux = dx / 4.0;
      out.uy = dy / 4.0;
      out.tileSize = 256;
      out.m = 64;
      out.nodeStep = 4;
      out.zoom = 1;
      out.x0 = 0.0;
      out.y0 = 90.0;
      return 0;
    }
    if (v == 1.0) return kUnspecifiedError;
    v *= 2.0;
  }
}

}  // namespace qe_ns
