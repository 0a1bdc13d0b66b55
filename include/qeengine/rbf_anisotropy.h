// RbfAnisotropy: the metric of the radial basis function model. A
// difference (dx, dy) has the squared distance dx^2 + dy^2 when the model is
// isotropic, else a dx^2 + b dx dy + c dy^2, the Euclidean squared length of
// transform (dx, dy). The model owns it; its kernel and its validation-point
// selection read it. Plain data: copy freely, read from any thread.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

struct QE_EXPORT RbfAnisotropy {
  int32_t anisotropic = 0;
  double transform[4] = {0.0, 0.0, 0.0, 0.0};  // row by row
  double a = 0.0, b = 0.0, c = 0.0;

  // From a ratio and an angle in radians: isotropic when the ratio is 1 and
  // the angle 0 (anything else, a NaN too, is anisotropic). Distances along
  // the angle's direction shrink by sqrt(ratio), across it they grow by it.
  void Set(float ratio, float angle);

  double SquaredDistance(double dx, double dy) const {
    if (anisotropic == 0) return dx * dx + dy * dy;
    return a * dx * dx + b * dx * dy + c * dy * dy;
  }
  // The point (x, y) in the isotropic space (itself when isotropic).
  void Transform(double x, double y, double& tx, double& ty) const {
    if (anisotropic == 0) {
      tx = x, ty = y;
      return;
    }
    tx = transform[0] * x + transform[1] * y;
    ty = transform[2] * x + transform[3] * y;
  }
};
