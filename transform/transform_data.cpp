/*
 * Single-value transforms share one interface, and a factory picks the class by kind. Transform
 * does not check its argument, so CanTransform has to approve the data range first: the logarithm
 * of 0, for example, is minus infinity.
 */
#include "qeengine/transform_data.h"

#include <cmath>
#include <cstring>
#include <new>

TransformData::~TransformData() = default;

TransformLog::~TransformLog() = default;
double TransformLog::Transform(double x) { return std::log(x); }
bool TransformLog::CanTransform(double min, double) const { return min > 0; }
void* TransformLog::GetParams() { return nullptr; }
void TransformLog::SetParams(void*) {}

TransformBoxCox::~TransformBoxCox() = default;
double TransformBoxCox::Transform(double x) {
  // The general formula would be 0 / 0 here; the logarithm is its limit as lambda nears 0.
  if (lambda == 0) return std::log(x);
  if (lambda == 1) return x - 1;
  // With lambda 0.5, x = 9 gives (3 - 1) / 0.5 = 4.
  return (std::pow(x, lambda) - 1) / lambda;
}
bool TransformBoxCox::CanTransform(double min, double) const { return min > 0; }
// Points at the live member, so it is valid only while this object exists.
void* TransformBoxCox::GetParams() { return &lambda; }
void TransformBoxCox::SetParams(void* p) {
  if (p != nullptr) std::memcpy(&lambda, p, sizeof lambda);
}

TransformASin::~TransformASin() = default;
double TransformASin::Transform(double x) { return std::asin(x); }
bool TransformASin::CanTransform(double min, double max) const { return min >= 0 && max <= 1; }
void* TransformASin::GetParams() { return nullptr; }
void TransformASin::SetParams(void*) {}

// The caller owns the result; null means either an unsupported kind or failed allocation.
TransformData* CreateTransformation(QENormalizerTypeEnum kind) {
  // The normal-score kinds (direct, kernel mixture, multi-skew) are
  // normalizers that the host constructs and fits itself; only the
  // single-value transforms come from here.
  switch (kind) {
    case QENormalizerTypeLogNormal:
      return new (std::nothrow) TransformLog();
    case QENormalizerTypeBoxCox:
      return new (std::nothrow) TransformBoxCox();
    case QENormalizerTypeASin:
      return new (std::nothrow) TransformASin();
    default:
      return nullptr;
  }
}
