// The polynomial bases of the second-generation regression's local fits:
// the plain monomials of a degree, and the monomials turned orthonormal for
// a kernel over the unit search disc. Both list the monomials by total
// degree d = 0 .. p and, within d, as x^d, x^(d-1) y, ..., y^d.
//
// A basis is built once by the model's fit step and then only read
// (Evaluate is const and keeps no state), so many threads may evaluate one
// basis at once. Clone gives an independent deep copy, null when memory is
// short.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/weight_function_id.h"

namespace qe_ns {

class LocalPolynomialBasis2D {
 public:
  virtual ~LocalPolynomialBasis2D() = default;
  // 1 for the plain monomials, 0 otherwise.
  virtual int IsMonomial() const = 0;
  virtual int GetDegree() const = 0;
  virtual int GetnBasisFunctions() const = 0;
  // Writes GetnBasisFunctions values at (x, y).
  virtual void Evaluate(double* out, double x, double y) const = 0;
  virtual std::unique_ptr<LocalPolynomialBasis2D> Clone() const = 0;
};

// (degree + 1)(degree + 2) / 2 monomials; a negative degree has none.
class MonomialBasis2D final : public LocalPolynomialBasis2D {
 public:
  explicit MonomialBasis2D(int degree);
  int IsMonomial() const override { return 1; }
  int GetDegree() const override { return degree_; }
  int GetnBasisFunctions() const override { return count_; }
  void Evaluate(double* out, double x, double y) const override;
  std::unique_ptr<LocalPolynomialBasis2D> Clone() const override;

 private:
  int degree_;
  int count_;
};

// Basis function r = sum over m <= r of T[r][m] times monomial m,
// orthonormal under the mean over the unit disc of K(|z|) tau(|z|) f g: K
// the kernel (reference distance 0, the bandwidth), tau 1 up to r0 and the
// smooth taper between r0 and r1, the disc's radius.
class OrthonormalBasis2D final : public LocalPolynomialBasis2D {
 public:
  OrthonormalBasis2D(double r0, double r1, eWeightFunctionID kernel, double bandwidth);
  // Lists the exponents and solves, for every function in order, the Gram
  // system of the monomials up to it under the kernel's disc moments. False
  // when memory runs out or a solve fails; the rows solved so far stay.
  bool Build(int degree);

  int IsMonomial() const override { return 0; }
  int GetDegree() const override { return degree_; }
  int GetnBasisFunctions() const override { return count_; }
  void Evaluate(double* out, double x, double y) const override;
  std::unique_ptr<LocalPolynomialBasis2D> Clone() const override;

  // Row r of the transform: r + 1 coefficients (empty before a build).
  const std::vector<double>& Row(int r) const { return rows_[static_cast<size_t>(r)]; }
  int32_t ExponentX(int m) const { return exponents_[static_cast<size_t>(m)].first; }
  int32_t ExponentY(int m) const { return exponents_[static_cast<size_t>(m)].second; }

 private:
  double r0_;
  double r1_;
  eWeightFunctionID kernel_;
  double bandwidth_;
  std::vector<std::pair<int32_t, int32_t>> exponents_;
  int degree_ = 0;
  int count_ = 0;
  std::vector<std::vector<double>> rows_;
};

}  // namespace qe_ns
