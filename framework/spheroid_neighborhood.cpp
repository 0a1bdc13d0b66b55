/*
 * Measures the straight-line distance in space from a fixed centre on a spheroid to query points
 * given as longitude and latitude, which unit_ scales to radians. Init must succeed first, since
 * it turns the centre into the Cartesian point that InPointFunc subtracts from each converted
 * query point. The box given to Init is kept and handed back, but takes no part in distances or
 * the digest.
 */
#include "qeengine/spheroid_neighborhood.h"

#include <cmath>
#include <limits>
#include <new>

#include "platform/projection.h"
#include "qeengine/state_digest.h"
#include "runtime/result_codes.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
// A latitude this close past a pole is the pole.
constexpr double kPoleTolerance = 1.5707963267949;
constexpr const char* kTag = "SpheroidNeighborhood";
constexpr int32_t kVersion = 2;

// The pole crossing: a latitude past a pole comes back on the other side of
// it, half a turn around in longitude.
void CrossPole(double& lambda, double& phi) {
  if (std::fabs(phi) > kHalfPi) {
    lambda = qe_platform::qv_delta(lambda + kPi);
    // Latitude 100 degrees becomes 80 and -100 becomes -80; an input within half a turn of zero
    // ends up between the poles.
    phi = phi >= 0.0 ? kPi - phi : -kPi - phi;
  }
}

// Within the tolerance a latitude past a pole is the pole; false beyond.
bool ClampToPole(double& phi) {
  // The slack is about 3e-15 radians, room for rounding in the scaling by unit_. A NaN fails this
  // comparison and yields true, so Init tests for finite values beforehand.
  if (std::fabs(phi) > kHalfPi) {
    if (phi < -kPoleTolerance || phi > kPoleTolerance) return false;
    phi = phi < 0.0 ? -kHalfPi : kHalfPi;
  }
  return true;
}

}  // namespace

SpheroidNeighborhood::SpheroidNeighborhood(double a, double e, double unit)
    : a_(a), e_(e), unit_(unit), box_{kNaN, kNaN, kNaN, kNaN} {}

SpheroidNeighborhood::SpheroidNeighborhood(const SpheroidNeighborhood& other)
    : InWApproximator(other), a_(other.a_), e_(other.e_), unit_(other.unit_) {
  for (int k = 0; k < 4; ++k) box_[k] = other.box_[k];
  for (int k = 0; k < 3; ++k) centre_[k] = other.centre_[k];
}

SpheroidNeighborhood& SpheroidNeighborhood::operator=(const SpheroidNeighborhood& other) {
  if (this == &other) return *this;
  InWApproximator::operator=(other);
  a_ = other.a_;
  e_ = other.e_;
  unit_ = other.unit_;
  for (int k = 0; k < 4; ++k) box_[k] = other.box_[k];
  for (int k = 0; k < 3; ++k) centre_[k] = other.centre_[k];
  return *this;
}

SpheroidNeighborhood::~SpheroidNeighborhood() = default;

// The box is stored before the checks, so it changes even when false is returned, while the centre
// changes only on success. Latitude comes before longitude here, the reverse of InPointFunc.
bool SpheroidNeighborhood::Init(const double box[2][2], double latitude, double longitude) {
  box_[0] = box[0][0];
  box_[1] = box[0][1];
  box_[2] = box[1][0];
  box_[3] = box[1][1];
  double phi = unit_ * latitude;
  const double lambda = unit_ * longitude;
  if (!std::isfinite(phi) || !std::isfinite(lambda)) return false;
  // The centre is not folded over a pole as query points are: in degrees, latitude 95 is refused
  // here but becomes 85 in InPointFunc.
  if (!ClampToPole(phi)) return false;
  double x, y, z;
  if (qe_platform::qv_curv_to_cart(a_, e_, phi, lambda, 0.0, &x, &y, &z) != 0) return false;
  centre_[0] = x;
  centre_[1] = y;
  centre_[2] = z;
  return true;
}

void SpheroidNeighborhood::Reduction(double& lonOut, double& latOut, double lon, double lat) const {
  double lambda = qe_platform::qv_delta(lon * unit_);
  double phi = qe_platform::qv_delta(lat * unit_);
  CrossPole(lambda, phi);
  lonOut = lambda / unit_;
  latOut = phi / unit_;
}

double SpheroidNeighborhood::InPointFunc(sb_ns::BaseClassStatus* /*status*/, const double* xy, int& err,
                                         bool /*flag*/) {
  err = 0;
  double lambda = qe_platform::qv_delta(unit_ * xy[0]);
  double phi = qe_platform::qv_delta(unit_ * xy[1]);
  CrossPole(lambda, phi);
  if (!ClampToPole(phi)) {
    err = 1;
    return kNaN;
  }
  // Starting from NaN makes the distance NaN if the conversion writes nothing. Keep the grouping
  // of the sum below: floating-point addition is not associative, and another order could change
  // the last bits.
  double x = kNaN, y = kNaN, z = kNaN;
  qe_platform::qv_curv_to_cart(a_, e_, phi, lambda, 0.0, &x, &y, &z);
  // Summed in this order.
  return std::sqrt((z - centre_[2]) * (z - centre_[2]) +
                   ((y - centre_[1]) * (y - centre_[1]) + ((x - centre_[0]) * (x - centre_[0]) + 0.0)));
}

sb_ns::BaseClassStatus* SpheroidNeighborhood::CreateNeighborWeightsStatus() const {
  return new (std::nothrow) sb_ns::BaseClassStatus;
}

int SpheroidNeighborhood::GetMinMax(double* min, double* max) {
  if (min != nullptr) *min = -1.7976931348623157e308;
  if (max != nullptr) *max = 1.7976931348623157e308;
  return 0;
}

int SpheroidNeighborhood::QueryOriginalDataBox(double (*const box)[2]) const {
  box[0][0] = box_[0];
  box[0][1] = box_[1];
  box[1][0] = box_[2];
  box[1][1] = box_[3];
  return 0;
}

int SpheroidNeighborhood::FillSamples(std::vector<double>& /*samples*/, unsigned /*n*/,
                                      const volatile int32_t& /*cancel*/) {
  return qe_ns::kUnspecifiedError;
}

int SpheroidNeighborhood::StreamSaverCheckVersionFunction(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag(kTag, cursor, size, mode)) return qe_ns::kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(kVersion, cursor, size, mode)) return qe_ns::kStreamMismatch;
  // This sequence is the stream layout, so reordering it would put the values of existing streams
  // into the wrong members and change the digest.
  for (double* v : {&a_, &e_, &unit_, &centre_[0], &centre_[1], &centre_[2]}) {
    if (int code = qe_ns::SaveLoadDouble(*v, cursor, size, mode)) return code;
  }
  return 0;
}

int SpheroidNeighborhood::getCurState(unsigned char (&digest)[16]) const {
  // The cast is needed because the stream routine is non-const. The caller's digest stays
  // untouched on failure.
  auto* self = const_cast<SpheroidNeighborhood*>(this);
  uint8_t out[16];
  const int code = qe_ns::MakeMD5(out, *self, &SpheroidNeighborhood::StreamSaverCheckVersionFunction);
  if (code == 0) {
    for (int k = 0; k < 16; ++k) digest[k] = out[k];
  }
  return code;
}
