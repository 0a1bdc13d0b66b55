// qe_ns::KrigingVariography2D (the final name of qe_ns::Geostat2<2>): fits a
// multivariate covariance model to empirical semivariograms and covariances
// that the host has computed.
//
// The host describes the model in initialModel: its components and kinds,
// and every value it wants fitted left as NaN (sills, ranges, anisotropy,
// Bessel orders and stable powers, shifts between data sets, per-group
// values). BuildVariogram places the free non-linear values on integer
// lattices between minRange and maxRange, searches them, fits the free
// sills at every lattice point by weighted least squares (each sill matrix
// kept positive semidefinite), and writes the best lattice point's model to
// fittedModel (range lattices are spaced 1% apart, which bounds how close
// the fit comes to a continuous optimum). The misfit is the weighted sum of squared
// differences over the points of every variogram, each variogram's sum
// divided by the standard deviations of its two variables.
//
// The object owns both models and their components. The variogram set is
// borrowed for one call and only read. Calls on one object must not
// overlap; separate objects are independent. Everything runs on the
// caller's thread.
//
//   qe_ns::KrigingVariography2D fit;
//   fit.minRange = 1.0; fit.maxRange = 100.0;   // needed when a range is free
//   fit.initialModel = model;                   // NaN marks free values
//   int code = fit.BuildVariogram(variograms, cancel);
//   // code 0: fit.fittedModel holds the model.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "qeengine/empirical_variograms.h"
#include "qeengine/export.h"

namespace qe_ns {

template <int Dimensions>
class Geostat2;

template <>
class QE_EXPORT Geostat2<2> {
 public:
  Geostat2();
  Geostat2(const Geostat2& other);
  Geostat2& operator=(const Geostat2& other);
  ~Geostat2();

  // Fits initialModel to the variograms; on 0 assigns the result to
  // fittedModel, which keeps its previous value on any other result.
  // Results: 0; 1 a data set's shift is half specified (one coordinate NaN);
  // 2 out of memory, a component whose Clone fails, a failed
  // eigen-decomposition or any exception; 8 input that cannot be fitted (a
  // set refused by its checks, see CheckEmpiricalVariograms; a model whose
  // variable count differs from the set's, with more than 4 groups, a
  // variable outside the groups, a component without a model, a fixed
  // shape or range the component cannot use, more than 4 free components
  // for one variogram; a free range or shift while minRange or maxRange is
  // not finite and positive); 22 no lattice point (or, without free
  // non-linear values, the one model) has a finite misfit; 25 cancelled.
  int BuildVariogram(Geostat2EmpiricalVariogramsBase<2>& variograms, const volatile int32_t& cancel);

  // Kept, copied and freed with the object; the fit does not read it.
  std::vector<int32_t> leadingList;
  // The shortest distance that range and shift lattices reach.
  double minRange;
  // The longest range the lattices start from.
  double maxRange;
  CombinedSillModels initialModel;
  CombinedSillModels fittedModel;
};

class QE_EXPORT KrigingVariography2D final : public Geostat2<2> {
 public:
  KrigingVariography2D();
  KrigingVariography2D(const KrigingVariography2D& other);
  KrigingVariography2D& operator=(const KrigingVariography2D& other);
  ~KrigingVariography2D();
};

}  // namespace qe_ns
