// The flexible curve of the empirical marginal distributions: a smooth
// monotone map h of the data axis such that h(x) is normal, built from k <= 3
// pieces around inner knots, and its inverse through a table.
//
// h(x) = x + sum over pieces j of g_j w ((L - m) u + w phi(u)), with the piece
// centred on knot a_(j+1), L and R the distances to its neighbouring knots,
// m = (L + R) / 2, w = L left of the knot and R right of it, u = (x - c) / w,
// g_j = b_j / m and phi(u) = u^2 - |u|^5 + |u|^6 - (2/7)|u|^7 for |u| < 1,
// |u| - 2/7 beyond (value and slope continuous). All b = 0 gives h(x) = x.
//
// The records hold fixed arrays (5 knots, 3 coefficients); their state blocks
// refuse piece counts above 3 and tables whose sizes do not match the piece
// count. Each block starts with its int32 version 1, then its tag. Plain
// values; a built curve is read-only and may be read from several threads.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/state_stream.h"

namespace qe_ns {

inline constexpr uint32_t kFlexibleCurveMaxPieces = 3;
inline constexpr uint32_t kFlexibleCurveSubdivisions = 32;

// The shape of h: k pieces, the knots a_0 .. a_(k+1) and the coefficients
// b_0 .. b_(k-1).
struct EmpiricalFunctionAlphaParameters {
  EmpiricalFunctionAlphaParameters();
  uint32_t k = 0;
  double knots[kFlexibleCurveMaxPieces + 2];
  double b[kFlexibleCurveMaxPieces];

  // Version 1, "EmpiricalFunctionAlphaParameters", k, k + 2 knots, k
  // coefficients. 29 for k > 3 on reading.
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);
};

// The shape and the standardisation z = (h(x) - c1) * c2 of the fitted data.
struct EmpiricalFunctionParameters {
  EmpiricalFunctionParameters();
  EmpiricalFunctionAlphaParameters alpha;
  double c1;  // the weighted mean of h over the data
  double c2;  // 1 / the weighted standard deviation of h
  uint32_t logFlag = 0;

  // Version 1, "EmpiricalFunctionParameters", the alpha block, c1, c2, the
  // log flag.
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);
};

// h(x) and h'(x) for the shape.
void FlexibleCurveValue(const EmpiricalFunctionAlphaParameters& alpha, double x, double* h, double* slope);

// The parts of one piece's terms that do not depend on its coefficient: the
// piece adds (g * w) * t to h and g * d to h', g = b / m. Shared by the fit,
// which scores many coefficient sets on the same values, so that its sums are
// bit for bit those of FlexibleCurveValue.
struct FlexibleCurveTerm {
  double w;
  double t;  // (L - m) u + w phi(u)
  double d;  // (L - m) + w psi(u)
};
// m of piece j (the coefficient b_j is divided by it).
double FlexibleCurvePieceScale(const EmpiricalFunctionAlphaParameters& alpha, uint32_t j);
FlexibleCurveTerm FlexibleCurvePieceTerm(const EmpiricalFunctionAlphaParameters& alpha, uint32_t j, double x);

// h tabulated at 32 points per knot interval, for the inverse.
class FlexibleCurveAlphaFunction {
 public:
  FlexibleCurveAlphaFunction();
  FlexibleCurveAlphaFunction(const FlexibleCurveAlphaFunction&) = default;
  FlexibleCurveAlphaFunction& operator=(const FlexibleCurveAlphaFunction&) = default;
  virtual ~FlexibleCurveAlphaFunction();

  // Copies the shape and builds the table: (k + 1) * 32 + 1 values of h, the
  // end slopes h'(a_0) and h'(a_(k+1)). 2 when memory runs out.
  int SetParameters(const EmpiricalFunctionAlphaParameters& alpha);
  // The x with h(x) = y, linear between table entries and on the end slopes
  // beyond the table. NaN without a table.
  double Inverse(double y) const;

  // Version 1, "FlexibleCurveAlphaFunction", the alpha block, the node array
  // and the table as optional arrays {uint32 count, uint8 present, doubles},
  // slopeLo, slopeHi. Reading refuses (29) arrays whose counts are not k + 2
  // and (k + 1) * 32 + 1, or only one of the two arrays.
  virtual int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);

  const EmpiricalFunctionAlphaParameters& alpha() const { return alpha_; }
  const std::vector<double>& table() const { return table_; }
  double slopeLo() const { return slopeLo_; }
  double slopeHi() const { return slopeHi_; }

 private:
  uint32_t subdivisions_ = kFlexibleCurveSubdivisions;
  EmpiricalFunctionAlphaParameters alpha_;
  std::vector<double> nodes_;  // a_0 .. a_(k+1); empty before a fit
  std::vector<double> table_;
  double slopeLo_;
  double slopeHi_;
};

// The curve with its standardisation: the quantile of the empirical
// distribution in h's scale.
class FlexibleCurveFunction {
 public:
  FlexibleCurveFunction() = default;
  FlexibleCurveFunction(const FlexibleCurveFunction&) = default;
  FlexibleCurveFunction& operator=(const FlexibleCurveFunction&) = default;
  virtual ~FlexibleCurveFunction();

  // Copies the parameters and builds the inverse table (2 for memory).
  int SetParameters(const EmpiricalFunctionParameters& parameters);
  // The x with (h(x) - c1) * c2 = Laplace_1(p).
  double QuantileOnCurve(double p) const;

  // Version 1, "FlexibleCurveFunction", the parameters block, the table
  // block.
  virtual int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);

  const EmpiricalFunctionParameters& parameters() const { return parameters_; }
  const FlexibleCurveAlphaFunction& alphaFunction() const { return alpha_; }

 private:
  EmpiricalFunctionParameters parameters_;
  FlexibleCurveAlphaFunction alpha_;
};

}  // namespace qe_ns
