#include "qeengine/rbf_anisotropy.h"

#include <cmath>

void RbfAnisotropy::Set(float ratio, float angle) {
  if (ratio == 1.0f && angle == 0.0f) {
    *this = RbfAnisotropy();
    return;
  }
  anisotropic = 1;
  // The root and the cosine and sine are rounded to single precision, as the
  // parameters themselves are single precision.
  const double r = ratio;
  const double s = static_cast<float>(std::sqrt(ratio));
  const double cs = static_cast<float>(std::cos(static_cast<double>(angle)));
  const double sn = static_cast<float>(std::sin(static_cast<double>(angle)));
  transform[0] = cs / s;
  transform[1] = sn / s;
  transform[2] = -r * sn / s;
  transform[3] = r * cs / s;
  const double t11 = transform[0], t12 = transform[1], t21 = transform[2], t22 = transform[3];
  a = t11 * t11 + t21 * t21;
  b = 2.0 * (t12 * t11 + t22 * t21);
  c = t12 * t12 + t22 * t22;
}
