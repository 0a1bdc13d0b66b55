// Weighted least-squares fit of the free sills of a covariance model whose
// non-linear parameters (ranges, shapes, shifts) are fixed.
//
// A sill that templateModel leaves non-finite (NaN) in component c for the
// variable pair (i, j) of variogram k is free; every other sill is fixed. The
// free sills enter the model linearly, so FitSills accumulates, per
// variogram, the normal equations of its free components in one pass over
// its points, solves them for every subset of those components, and then
// scores every subset of all free components at once: each component's sill
// matrix is projected onto the positive semidefinite matrices (in variables
// scaled by their standard deviations) and the misfit is a quadratic form of
// the accumulated sums. The best subset gives bestModel and bestMisfit.
//
// A SillFitter reads its points through the virtual operations below; the
// empirical-variogram adapter (empirical_variograms_sill_fitter.h) is the one
// implementation. Limits: at most kMaxSillFitVariables variables,
// kMaxSillFitVariograms variograms, kMaxFreeComponentsPerVariogram free
// components per variogram and 32 components; FitSills answers false beyond
// them (callers check the input first). A fitter belongs to one thread.
#pragma once

#include <cstdint>

#include "qeengine/combined_sill_models.h"

namespace qe_ns {

class JacobiWorkspace;

inline constexpr int32_t kMaxSillFitVariables = 4;
inline constexpr int32_t kMaxSillFitVariograms = 10;
inline constexpr int32_t kMaxFreeComponentsPerVariogram = 4;

class SillFitter {
 public:
  SillFitter();
  SillFitter(const SillFitter&) = delete;
  SillFitter& operator=(const SillFitter&) = delete;
  virtual ~SillFitter();

  virtual int32_t GetnVariables() = 0;
  virtual int32_t GetnVariograms() = 0;
  virtual int32_t GetFirstVariable(int32_t k) = 0;
  virtual int32_t GetSecondVariable(int32_t k) = 0;
  // The sample variance of the variable of an auto-variogram k.
  virtual double GetVariance(int32_t k) = 0;
  // Starts the point iteration of variogram k.
  virtual bool BeginVariogram(int32_t k) = 0;
  // Moves to the next point; false after the last one.
  virtual bool NextPoint() = 0;
  // The current point: its weight and value, the part of the value that the
  // fixed components explain, and one basis value per component of
  // freeModel (the value of that component with a unit sill).
  virtual bool GetCurrentPoint(double* weight, double* value, double* fixedPart, double* basis,
                               const CombinedSillModels& freeModel, const CombinedSillModels& fixedModel) = 0;
  // The weighted misfit of a complete model over all points; variableWeights
  // (null: none) multiply the misfit of pair (i, j) by w[i] w[j]. The base
  // answers false. The fit itself never calls it.
  virtual bool GetWeightedMisfit(double* misfit, const CombinedSillModels& model, const double* variableWeights);

  // Fits the free sills of templateModel; sets bestMisfit and bestModel.
  // False on memory exhaustion, a failed eigen-decomposition, input beyond
  // the limits, or an exception. A variogram whose accumulated sums are not
  // finite (a component that evaluates to NaN) makes every subset's misfit
  // +infinity: true, bestMisfit +infinity and bestModel cleared.
  bool FitSills();

  // Sill matrices are projected onto positive semidefinite matrices (always).
  const bool modelChecks = true;
  CombinedSillModels templateModel;
  double bestMisfit;
  CombinedSillModels bestModel;
  // The scale of the sums behind the misfit (the misfit with every free sill
  // 0); the misfit is accurate to a few units of rounding of this value.
  double misfitScale = 0.0;

 private:
  bool FitSillsUnguarded();
  bool NormalEquations(int32_t k, const CombinedSillModels& freeModel, const CombinedSillModels& fixedModel,
                       uint32_t nFree);

  JacobiWorkspace* workspace_ = nullptr;
  double scratchA_[kMaxSillFitVariables][kMaxSillFitVariables];
  double scratchB_[kMaxSillFitVariables][kMaxSillFitVariables];
  bool finite_[kMaxSillFitVariograms];

 public:
  // Exposed for tests: the state of the last FitSills.
  uint32_t freeMask[kMaxSillFitVariograms];
  uint32_t unionMask;
  double gram[kMaxSillFitVariograms][4][4];
  double rhs[kMaxSillFitVariograms][4];
  double residualSquares[kMaxSillFitVariograms];
  double solutions[kMaxSillFitVariograms][16][4];
};

}  // namespace qe_ns
