// The radial functions of the radial basis function model, on squared
// distances in the model's anisotropic metric.
//
// Each kernel maps the model's parameter (or the optimiser's search variable,
// negative for types 0, 1 and 4) onto its internal scale, learns the range of
// squared distances between neighbours of the data, and turns it into the
// interval the optimiser searches. The model creates one for its kernel type
// (MakeRbfKernel), points it at its anisotropy and deletes it. A kernel is
// read-only while Evaluate runs; one thread configures it.
#pragma once

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/rbf_anisotropy.h"
#include "qeengine/rbf_params.h"

class RbfKernel {
 public:
  explicit RbfKernel(const RbfAnisotropy* metric) : anisotropy(metric) {}
  // The radial function of a squared distance s.
  virtual double Evaluate(double s) const = 0;
  // out[i] = Evaluate(s[i]) for i < count, bit for bit, with no virtual call
  // per value; out may be s.
  virtual void EvaluateMany(const double* s, double* out, int count) const = 0;
  // Stores the array and resets the distance range; 0.
  virtual int SetData(const DataVectArr2d* array);
  // Widens the range with the squared distances between every ordered pair
  // of distinct neighbours; only positive ones count for the minimum, so
  // that coincident points do not make the bounds infinite. 0.
  virtual int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) = 0;
  // The interval of the search variable for the optimisation; 0.
  virtual int GetParameterRange(double& lo, double& hi) = 0;
  // The scale from a parameter or search variable t (sign-independent).
  virtual void SetParameter(double t) = 0;
  virtual ~RbfKernel() = default;
  // A copy of the same type reading another anisotropy (a model's copy).
  virtual RbfKernel* Clone(const RbfAnisotropy* metric) const = 0;

  // Reads another anisotropy from now on (the model's copy that owns it).
  void SetAnisotropy(const RbfAnisotropy* metric) { anisotropy = metric; }

  double Scale() const { return scale; }
  double MinSquaredDistance() const { return minSquaredDistance; }
  double MaxSquaredDistance() const { return maxSquaredDistance; }
  double SquaredDistance(double dx, double dy) const { return anisotropy->SquaredDistance(dx, dy); }
  // out[j] = SquaredDistance(x - xs[j], y - ys[j]) for j < count, bit for
  // bit; the metric is read once (a local copy, so that the writes cannot
  // alias it and the loop runs on vectors).
  void SquaredDistancesFrom(double x, double y, const double* xs, const double* ys, double* out, int count) const {
    const RbfAnisotropy metric = *anisotropy;
    if (metric.anisotropic == 0) {
      for (int j = 0; j < count; ++j) {
        const double dx = x - xs[j], dy = y - ys[j];
        out[j] = dx * dx + dy * dy;
      }
    } else {
      for (int j = 0; j < count; ++j) out[j] = metric.SquaredDistance(x - xs[j], y - ys[j]);
    }
  }

 protected:
  RbfKernel(const RbfKernel&) = default;
  RbfKernel& operator=(const RbfKernel&) = default;
  // Lowers the kept minimum by the positive squared distances and raises
  // the kept maximum over all ordered pairs of the neighbourhood.
  void ScanPairs(int count, const RbfNeighbour* neighbours, bool keepMin, bool keepMax);

  const DataVectArr2d* data = nullptr;
  double scale = 0.0;
  const RbfAnisotropy* anisotropy;
  double minSquaredDistance = 1.7976931348623157e308;
  double maxSquaredDistance = 0.0;
};

// A new kernel of the type (0 to 4), or null for another type or when memory
// runs out.
RbfKernel* MakeRbfKernel(int type, const RbfAnisotropy* metric);

// The radial functions themselves, for the kernels and their tests.
namespace rbf_kernel {
// The entire exponential integral Ein(x) = E1(x) + ln x + Euler's constant,
// by its power series, to the ulp of x.
double EntireExponentialIntegral(double x);
// out[i] = EntireExponentialIntegral(x[i]) for i < count, bit for bit,
// several series at a time; out may be x.
void EntireExponentialIntegralMany(const double* x, double* out, int count);
// ln(x / 2) + K0(x) + Euler's constant, with K0 by Abramowitz and Stegun
// 9.8.5 (x <= 2) and 9.8.6 (x > 2).
double TensionSpline(double x);
}  // namespace rbf_kernel
