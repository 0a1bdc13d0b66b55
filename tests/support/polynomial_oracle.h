// A textbook weighted least-squares trend surface in long double, the
// oracle of the global polynomial tests: the normal equations of every
// monomial of total degree up to p in (x - cx) / unit and (y - cy) / unit,
// solved by Gaussian elimination, with their inverse for leverages.
// The model's own centring and scaling are a different basis of the same
// space, so values and leverages must agree with it.
#pragma once

#include <cstddef>
#include <vector>

namespace qe_test {

struct TrendPoints {
  std::vector<double> x, y, z, w;  // w empty: every weight 1

  size_t size() const { return x.size(); }
  double Weight(size_t i) const { return w.empty() ? 1.0 : w[i]; }
  // The points without point skip.
  TrendPoints Without(size_t skip) const;
};

class TrendSurfaceOracle {
 public:
  // The fit of points at power p; ok() is false when the system is singular.
  TrendSurfaceOracle(const TrendPoints& points, int power, double cx, double cy, double unit);

  bool ok() const { return ok_; }
  long double Value(double x, double y) const;
  // r^T A^-1 r, the leverage of a location under the weights.
  long double Leverage(double x, double y) const;
  // The unweighted residual variance over count - terms.
  long double ResidualVariance() const { return residual_variance_; }

 private:
  std::vector<long double> Row(long double x, long double y) const;

  int power_;
  long double cx_, cy_, unit_;
  bool ok_ = false;
  std::vector<long double> coefficients_;
  std::vector<std::vector<long double>> inverse_;
  long double residual_variance_ = 0.0L;
};

}  // namespace qe_test
