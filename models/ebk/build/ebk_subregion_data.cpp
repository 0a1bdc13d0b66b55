/*
 * Normalises one subset's members into small single-precision numbers and records the shifts and
 * scales that undo this. Work runs in double on local copies: the optional spheroid steps come
 * first and may turn three columns into two, then coordinates are centred and scaled, then values.
 * Results are narrowed to float only at the end of each stage. A success code alone does not mean
 * the values can be fitted; usable says that.
 */
#include "models/ebk/build/ebk_subregion_data.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "matrix/aligned_containers.h"
#include "matrix/trend_operations.h"
#include "models/ebk/build/subregion_division.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr int kDims(const SubregionPoint*) { return 2; }
constexpr int kDims(const GeodesicSubregionPoint*) { return 3; }

// Pushes the centroid of x (n x 3) out to the spheroid: c' and the unit
// direction c' / radius, or 205.
int CentreOnSpheroid(double (&surface)[3], const AlignedMatrix<double>& x, double radius, double axisRatio2) {
  const uint32_t n = x.Rows();
  double c[3] = {0.0, 0.0, 0.0};
  for (uint32_t i = 0; i < n; ++i) {
    for (int j = 0; j < 3; ++j) c[j] += x[i][j];
  }
  for (double& v : c) v /= static_cast<double>(n);
  // Stretching z by the axis ratio turns the spheroid into a sphere, where pushing out is a plain
  // rescaling; z is shrunk back afterwards. With radius 10 and axisRatio2 4, the centroid (3, 0,
  // 2) becomes (3, 0, 4) of length 5, then (6, 0, 8), and ends as (6, 0, 4).
  const double axis = std::sqrt(axisRatio2);
  c[2] *= axis;
  const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  // Written negated so that a NaN radius, axis ratio or centroid fails too.
  if (!(radius * 1e-8 <= length)) return kSubsetTooFar;
  for (int j = 0; j < 3; ++j) surface[j] = c[j] * radius / length;
  surface[2] /= axis;
  return kSuccess;
}

}  // namespace

// frexp writes rms as f * 2^e with f in [0.5, 1), so 2^e lies strictly above rms: 3 gives 4, and 4
// gives 8.
double CoordinateScaleOf(double rms) {
  int e = 0;
  std::frexp(rms, &e);
  return std::ldexp(1.0, e);
}

template <class TPoint>
int SubregionData::Prepare(const TPoint* first, const TPoint* last, bool multiplicative, bool centreOnSphere,
                           bool projectToPlane, double radius, double axisRatio2, double maxExtent2) {
  usable = false;
  centre.Reset();
  coordinateScale = valueShift = valueScale = kNaN;
  const uint32_t n = static_cast<uint32_t>(last - first);
  recordCount = static_cast<int32_t>(n);
  // An empty subset succeeds with usable false and NaN scales.
  if (n == 0) return kSuccess;
  uint32_t d = static_cast<uint32_t>(kDims(first));

  AlignedMatrix<double> x;
  x.Resize(n, d);
  AlignedVector<double> v;
  v.Resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double* p = Coordinates(first[i]);
    for (uint32_t j = 0; j < d; ++j) x[i][j] = p[j];
    v[i] = first[i].value;
  }

  if (d == 3 && (centreOnSphere || projectToPlane)) {
    double surface[3];
    if (int code = CentreOnSpheroid(surface, x, radius, axisRatio2)) return code;
    referenceDirection.CreateVectorNode<float>(*slot);
    AlignedVector<float>& direction = referenceDirection.Vector<float>();
    direction.Resize(3);
    for (int j = 0; j < 3; ++j) direction[j] = static_cast<float>(surface[j] / radius);
    if (centreOnSphere) {
      // Distances run from the point on the surface, not from the raw centroid, and stay squared
      // to match maxExtent2.
      double farthest = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        double d2 = 0.0;
        for (int j = 0; j < 3; ++j) d2 += (x[i][j] - surface[j]) * (x[i][j] - surface[j]);
        farthest = std::max(farthest, d2);
      }
      if (farthest > maxExtent2) return kSubsetTooFar;
    }
    if (projectToPlane) {
      AlignedVector<double> reference;
      reference.Assign(3, surface);
      AlignedMatrix<double> projected;
      if (!ProjectToTangentPlane(projected, x, reference, axisRatio2)) return kSubsetTooFar;
      // From here on x has two columns, so the centre and scale below are in plane coordinates.
      x = std::move(projected);
      d = 2;
    }
  }

  // The centre and the root mean square deviation, summed in member order.
  centre.CreateVectorNode<double>(*slot);
  AlignedVector<double>& c = centre.Vector<double>();
  c.Resize(d);
  for (uint32_t j = 0; j < d; ++j) c[j] = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < d; ++j) c[j] += x[i][j];
  }
  double largest = 0.0;
  for (uint32_t j = 0; j < d; ++j) {
    c[j] /= static_cast<double>(n);
    largest = std::max(largest, std::fabs(c[j]));
  }
  double squares = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < d; ++j) squares += (x[i][j] - c[j]) * (x[i][j] - c[j]);
  }
  const double rms = std::sqrt(squares / (static_cast<double>(n) * d));
  // The tolerance follows the size of the centre, since rounding in the coordinates does too: near
  // 1e6 an rms up to about 2.2e-8 counts as coincident. The equality also catches members all at
  // the origin, and a single member fails because its rms is 0.
  if (rms <= 2.220446049250313e-14 * largest) return kSubsetSemivariogramFailed;

  coordinateScale = CoordinateScaleOf(rms);
  coordinates.CreateMatrixNode<float>(*slot);
  AlignedMatrix<float>& local = coordinates.Matrix<float>();
  local.Resize(n, d);
  for (uint32_t i = 0; i < n; ++i) {
    // The centre is subtracted in double before narrowing. For x of 5000000.25 and 5000000.75 with
    // equal y, L is 0.25 and the results are -1 and 1; floats of that size are 0.5 apart and would
    // lose the offsets.
    for (uint32_t j = 0; j < d; ++j) local[i][j] = static_cast<float>((x[i][j] - c[j]) / coordinateScale);
  }

  double vmin = v[0], vmax = v[0];
  for (uint32_t i = 1; i < n; ++i) {
    vmin = std::min(vmin, v[i]);
    vmax = std::max(vmax, v[i]);
  }
  // Values that are constant relative to their magnitude leave usable false, though the
  // coordinates are already filled. Around 1000 the range must exceed about 1.5e-5.
  if (std::max(std::fabs(vmin), std::fabs(vmax)) * 1.4901161193847656e-08 >= vmax - vmin) return kSuccess;
  double mean = 0.0;
  if (!multiplicative) {
    for (uint32_t i = 0; i < n; ++i) mean += v[i];
    mean = std::clamp(mean / static_cast<double>(n), vmin, vmax);
    if (mean != 0.0) {
      for (uint32_t i = 0; i < n; ++i) v[i] -= mean;
    }
  }
  double sum2 = 0.0;
  for (uint32_t i = 0; i < n; ++i) sum2 += v[i] * v[i];
  // Divides by n, not n - 1. Values 2 and 6 have mean 4 and spread 2, giving -1 and 1; taken
  // multiplicatively no mean is removed and the spread is sqrt(20), about 4.47.
  const double spread = std::sqrt(sum2 / static_cast<double>(n));
  if (std::cbrt(DBL_MIN) > spread) return kSuccess;

  usable = true;
  // Dividing by the spread becomes subtracting log(spread) once logarithms are taken, so the
  // multiplicative case carries it all in the shift and keeps a scale of 1. valueSpread holds the
  // actual divisor in both cases.
  valueShift = multiplicative ? std::log(spread) : mean;
  valueScale = multiplicative ? 1.0 : spread;
  valueSpread = spread;
  values.CreateVectorNode<float>(*slot);
  AlignedVector<float>& z = values.Vector<float>();
  z.Resize(n);
  for (uint32_t i = 0; i < n; ++i) z[i] = static_cast<float>(v[i] / spread);
  return kSuccess;
}

// The template body is visible only here, so another point type needs its own instantiation and a
// kDims overload.
template int SubregionData::Prepare(const SubregionPoint*, const SubregionPoint*, bool, bool, bool, double, double,
                                    double);
template int SubregionData::Prepare(const GeodesicSubregionPoint*, const GeodesicSubregionPoint*, bool, bool, bool,
                                    double, double, double);

}  // namespace qe_ns
