// Correlation functions of the kriging family and the interface of the
// covariance components that the host supplies.
//
// CovarianceModel is one correlation function rho(h) of a scaled distance h
// (1.0 is the range), chosen from twelve kinds, with up to two shape
// parameters. It is a small value type: copying copies the three fields.
// CalcCovarianceModel is pure and safe from any thread.
//
// CovarianceModelComponent is what a covariance model of the predictor and
// the variography code is made of: a CovarianceModel with a range (isotropic
// or anisotropic) and the operations that evaluate it at a lag vector in map
// units. The library declares and calls these operations but implements none
// of them: the host derives its own components. Their evaluation must be safe
// from several threads at once (predictions run concurrently on one model).
#pragma once

#include <cstdint>

#include "qeengine/export.h"

namespace qe_ns {

class StreamSaverKeeper;

enum CovarianceModelKind : int32_t {
  Nugget = 0,
  Circular = 1,
  Spherical = 2,
  Tetraspherical = 3,
  Pentaspherical = 4,
  Exponential = 5,
  Gaussian = 6,
  RationalQuadratic = 7,
  HoleEffect = 8,
  KBessel = 9,
  JBessel = 10,
  Stable = 11,
};

// How a component treats its discontinuity at lag zero. The callers use:
//  - NuggetOptionFull (2): a variable's variance on the diagonal of a kriging
//    matrix, and covariances between block points when the request counts the
//    nugget in the block variance;
//  - NuggetOptionMicroScale (1): two distinct data, a datum and the
//    prediction location, and block points otherwise; at lag zero only the
//    micro-scale part w of the nugget is shared;
//  - NuggetOptionNone (0): a datum and the location when the request excludes
//    the nugget, the semivariogram and the nugget floor.
enum NuggetOptionEnum : int32_t {
  NuggetOptionNone = 0,
  NuggetOptionMicroScale = 1,
  NuggetOptionFull = 2,
};

class QE_EXPORT CovarianceModel {
 public:
  // Kind 0 (Nugget), shape and power NaN.
  CovarianceModel();
  CovarianceModel(const CovarianceModel& other);
  CovarianceModel& operator=(const CovarianceModel& other);
  virtual ~CovarianceModel();

  // Kinds 9 and 10 need a finite, positive shape (kind 9 one whose table
  // position 16 ln(shape), in single precision, lies in [-80, 80), that is
  // about exp(-5) <= shape < exp(5)); kind 11 a finite power. Every other kind
  // value answers true.
  virtual bool IsAllParametersDefined() const;
  // True for kinds 2 and 4 only.
  virtual bool IsPieceWisePolynomialRepresentation() const;
  // 1 for kinds 2 and 4, else 0.
  virtual unsigned GetnPieceWisePolynomials() const;
  // breaks[0] = 1.0 always; kind 2 adds counts[0] = 4 and the coefficients of
  // ascending powers 1, -1.5, 0, 0.5; kind 4 counts[0] = 6 and 1, -1.875, 0,
  // 1.25, 0, -0.375. Other kinds write nothing more.
  virtual void QueryPieceWisePolynomials(double* breaks, unsigned* counts, double* coefficients) const;
  // Appends the record: tag "CovarianceModel", version byte 2, uint32 kind,
  // double shape, double power.
  virtual void AddState(StreamSaverKeeper* keeper) const;

  // rho(h) for h >= 0. Kinds outside 0..11 give 0. Kinds 9 and 10 give NaN
  // for a NaN h and for a shape that IsAllParametersDefined refuses (the
  // Bessel functions are never called with such arguments); an overflow
  // inside the Bessel or log-gamma evaluation raises std::overflow_error.
  double CalcCovarianceModel(double h) const;
  // out[p] = CalcCovarianceModel(h[p]) for p < count, bit for bit; out may
  // be h. The kinds built on exp evaluate several values at once.
  void CalcCovarianceModels(const double* h, uint32_t count, double* out) const;

  int32_t kind;
  double shape;  // Bessel order of kinds 9 and 10
  double power;  // exponent of kind 11
};

// A covariance component: a correlation function with its range. The host
// derives concrete components; the library reads and writes the fields and
// calls the virtual operations below.
class QE_EXPORT CovarianceModelComponent : public CovarianceModel {
 public:
  CovarianceModelComponent();
  CovarianceModelComponent(const CovarianceModelComponent& other);
  CovarianceModelComponent& operator=(const CovarianceModelComponent& other);
  ~CovarianceModelComponent() override;

  // 0: no range (a nugget-like component), 1: isotropic, 2: anisotropic; any
  // other value is treated as no range.
  virtual int32_t GetRangeKind() const = 0;
  // A new deep copy owned by the caller; null on failure.
  virtual CovarianceModelComponent* Clone() const = 0;
  // The correlation of an isotropic component at a lag of this length in map
  // units.
  virtual double CorrelationAtDistance(double distance, NuggetOptionEnum option, double w) const = 0;
  // The correlation at the lag vector (lag[0], lag[1]) in map units; w is the
  // micro-scale part of a nugget (0 to 1) shared by two distinct locations.
  virtual double Correlation(const double* lag, NuggetOptionEnum option, double w) const = 0;
  virtual double CorrelationAtZero(NuggetOptionEnum option, double w) const = 0;
  // Whether the correlation depends on the length of the lag only.
  virtual bool IsIsotropic(int32_t arg) const = 0;
  // out[p] = Correlation(lags + 2 p, option, w[p]) for p < count: the
  // kriging fills ask for a row of pairs at once. This default calls
  // Correlation for each lag; a component may evaluate them together (with
  // the helpers below) but must give Correlation's values bit for bit.
  virtual void Correlations(const double* lags, const double* w, uint32_t count, NuggetOptionEnum option,
                            double* out) const;

  // h[p] = sqrt(x x + y y) / range for the lags (x, y) = (lags[2p],
  // lags[2p + 1]), p < count: an isotropic component's scaled lengths.
  void IsotropicLagLengths(const double* lags, uint32_t count, double* h) const;
  // h[p] = sqrt(q > 0 ? q : 0) with q = metric[0] * x * x + 2.0 * metric[1]
  // * x * y + metric[3] * y * y, in this order of operations: an anisotropic
  // component's scaled lengths. Both give the scalar formula's values bit for
  // bit, several at once where the processor allows.
  void MetricLagLengths(const double* lags, uint32_t count, double* h) const;
  // The correlations of a nugget-like component at the lags: at a lag of
  // (0, 0) (either zero signed) 1 with NuggetOptionFull, w[p] with
  // NuggetOptionMicroScale, else 0; 0 at any other lag (NaN included). w is
  // read with NuggetOptionMicroScale only.
  static void NuggetCorrelations(const double* lags, const double* w, uint32_t count, NuggetOptionEnum option,
                                 double* out);
  // out[p] = CalcCovarianceModel(h) at the lags' scaled lengths h, in the
  // metric (MetricLagLengths) or by the range (IsotropicLagLengths): a
  // ranged component's Correlations, bit for bit.
  void RangedCorrelations(bool metric, const double* lags, uint32_t count, double* out) const;

  double range;         // kind 1: the range; kind 2: the major range
  double inverseRange;  // kind 1: 1 / range; kind 2: the minor range
  double azimuth;       // kind 2: the major axis, degrees clockwise from north
  double metric[4];     // kind 2: Qxx, Qxy, Qxy, Qyy
};

// The anisotropy metric of a major range A, a minor range B and an azimuth t
// in degrees: phi = 90 - t (plus 360 when negative), c = cos phi, s = sin phi,
// Qxx = c^2/A^2 + s^2/B^2, Qxy = c s (1/A^2 - 1/B^2), Qyy = s^2/A^2 + c^2/B^2;
// metric = (Qxx, Qxy, Qxy, Qyy), all NaN when A, B or t is not finite. The
// squared scaled length of a lag (x, y) is Qxx x^2 + 2 Qxy x y + Qyy y^2.
QE_EXPORT void ComputeAnisotropyMetric(double major, double minor, double azimuthDegrees, double* metric);

}  // namespace qe_ns
