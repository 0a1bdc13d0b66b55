// The kriging of one location under one semivariogram model in double
// precision: the component that the model adds to the predictive mixture.
//
// Trend form: the trend is removed by the reflection chain of the whitening
// basis of the neighbourhood; the model kriges the residual (the common
// trend estimate at the location, from ScaledTrendWeights, is the caller's).
// Regression form: the model evaluates its own regression at the location,
// passes the data through its curve and kriges the residuals by simple
// kriging.
//
// The system nugget I + partialSill P is solved through one memoised
// eigen-decomposition of P per neighbourhood and (range, shape), so further
// models of the same parameters cost a covariance vector and two products.
// When the system would be ill-conditioned its nugget is raised
// (ConditionVarianceRatio). Everything runs on the operands' slot; matrix
// engine exceptions pass.
#pragma once

#include <cstdint>

#include "matrix/fillet_curve.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"

namespace qe_ns {

// The effective nugget and the ratio partialSill / effective nugget.
struct ConditionedRatio {
  double nugget;
  double ratio;
};
// With a = 0 and b = λmax the reciprocal condition number of nugget I +
// partialSill P is y = nugget / (nugget + partialSill λmax); below 1e-4 the
// nugget is raised so that the number becomes ((y / 0.01 + 0.01) / 2)²,
// which meets 1e-4 continuously and is 2.5e-5 at y = 0.
ConditionedRatio ConditionVarianceRatio(double nugget, double partialSill, double a, double b);

// The structured covariance of the kind at lag 0 of a location with itself:
// 1 for the correlation kinds 6-11, 0 for the generalised covariances.
double StructuredCovarianceAtZero(int32_t kind);

// Weights of the data in the trend estimate at the location: 1/n each for a
// constant trend, else basis × DesignVector (TrendWeights, on the scaled
// values); ScaledTrendWeights applies them to the values themselves.
SharedMatrix TrendWeights(const EBK_DataBase<double>& data, const WhiteningState<double>& terms,
                          const SharedMatrix& location);
SharedMatrix ScaledTrendWeights(const EBK_DataBase<double>& data, const WhiteningState<double>& terms,
                                const SharedMatrix& location);

// The top-most parent of a data base (itself without one).
const EBK_DataBase<double>& RootDataBase(const EBK_DataBase<double>& data);

// Trend form for the models of one (range, shape) at one neighbourhood and
// location: what they share (the covariance, its decomposition in the
// trend-free space, the location's covariance vector and its projection,
// the trend weights' terms of the variance) is made once, on the first model
// that needs it, and every model then costs its ratio and a few dot
// products, with the bits of EbkKrigeWithTrend. The data bases given to
// Krige must share the neighbourhood's coordinates and point vectors; their
// values may differ (a model's normal scores). Held handles live on the
// data's slot.
class EbkTrendKriging {
 public:
  EbkTrendKriging(const WhiteningState<double>& terms, const SharedMatrix& location,
                  const EbkVariogramKind<double>& kind)
      : terms_(terms), location_(location), kind_(kind) {}

  // The kriged residual and, when variance is given, the error-free kriging
  // variance. 0.
  int Krige(double& mean, double* variance, const EBK_DataBase<double>& data, double nugget, double partialSill);

  // Makes the shared part of several systems at once, as Krige would make
  // each on its first need (the same bits): their eigen-decompositions run
  // side by side. Systems already made are left as they are. data as for
  // Krige.
  static void PrepareSystems(EbkTrendKriging* const* systems, uint32_t count, const EBK_DataBase<double>& data);

 private:
  void PrepareVariance(const EBK_DataBase<double>& data);
  void PrepareSystem(const EBK_DataBase<double>& data);
  // The system up to its decomposition: the matrix to decompose (none
  // without a trend-free space), then the rest from its vectors and values
  // (empty handles when it has none).
  SharedMatrix BeginSystem(const EBK_DataBase<double>& data);
  void EndSystem(const EBK_DataBase<double>& data, const SharedMatrix& vectors, const SharedMatrix& values);

  const WhiteningState<double>& terms_;
  const SharedMatrix& location_;
  const EbkVariogramKind<double> kind_;
  bool haveVariance_ = false;
  bool haveSystem_ = false;
  bool residualSpace_ = false;
  double s_ = 0.0;
  double largest_ = 0.0;
  // StructuredCovarianceAtZero + b·Pb - 2 b·k.
  double bracket_ = 0.0;
  SharedMatrix vectors_;
  SharedMatrix values_;
  SharedMatrix chain_;
  // The data's weights and the covariance between BeginSystem and EndSystem.
  SharedMatrix weights_;
  SharedMatrix big_;
  SharedMatrix b_;
  SharedMatrix t_;
};

// Trend form: the kriged residual and, when variance is given, the
// error-free kriging variance. 0.
int EbkKrigeWithTrend(double& mean, double* variance, const EBK_DataBase<double>& data,
                      const WhiteningState<double>& terms, const SharedMatrix& location,
                      const EbkVariogramKind<double>& kind, double nugget, double partialSill);

// The simple-kriging core of the regression form on data already on the
// model's scale, about the regression value v. 0.
int EbkKrigeResiduals(double& mean, double& variance, double& cross, const EBK_DataBase<double>& data,
                      const SharedMatrix& location, const EbkVariogramKind<double>& kind, double nugget,
                      double partialSill, double regressionValue);

// Regression form: the model's regression at the location plus the simple
// kriging of the curve-transformed residuals (of the logarithms when
// logarithmic). 0, or 33 when logarithmic and a value is not above 0.
int EbkKrigeRegressionModel(double& mean, double& sdSpread, double& sdDistribution, const EBK_DataBase<double>& data,
                            const SharedMatrix& location, bool logarithmic, const FilletCurve<double>& curve,
                            const SharedMatrix& coefficients, const WhiteningState<double>& term,
                            const EbkVariogramKind<double>& kind, bool addNugget, double nugget, double partialSill);

// A copy of data whose values are curve(x) - offset (the values' logarithms
// first when logarithmic): the normal scores of one model. 0 or 33.
int CurveScoresCopy(EBK_DataBase<double>& out, const EBK_DataBase<double>& data, bool logarithmic,
                    const FilletCurve<double>& curve);

}  // namespace qe_ns
