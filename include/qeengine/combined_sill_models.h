// The multivariate covariance model of the kriging family: nested covariance
// components, each with a matrix of sills for up to four variables, plus the
// grouping of the variables into data sets, the measurement-error share of
// the nugget and the shifts between the data sets.
//
// SillModel owns one component (deleted when the SillModel is destroyed or
// reassigned; copies clone it and throw the integer 1 when a clone fails).
// CombinedSillModels owns its list of SillModels and is the only way the
// kriging, variography and areal code evaluate covariances.
//
// Evaluation (Variance, Covariance, CovarianceBetween, Semivariogram) is
// const and safe from several threads at once as long as the components are;
// configuration is not. Variable indices below 4 and group indices below 4
// are the caller's duty on the evaluation paths (they run per matrix entry);
// Check() validates a configuration once, before use.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/covariance_model.h"
#include "qeengine/export.h"

namespace qe_ns {

class StreamSaverKeeper;

inline constexpr uint32_t kMaxCokrigingVariables = 4;

class QE_EXPORT SillModel final {
 public:
  SillModel();
  // Takes ownership of model (may be null); sills zero.
  explicit SillModel(CovarianceModelComponent* model);
  SillModel(const SillModel& other);
  SillModel& operator=(const SillModel& other);
  SillModel(SillModel&& other) noexcept;
  SillModel& operator=(SillModel&& other) noexcept;
  ~SillModel();

  // model.CorrelationAtZero(option, w) x sill[i][j].
  virtual double Variance(uint32_t i, uint32_t j, NuggetOptionEnum option, double w) const;
  virtual bool IsPieceWisePolynomialRepresentation() const;
  virtual unsigned GetnPieceWisePolynomials() const;
  // The model's pieces with every coefficient multiplied by sill[i][j].
  virtual void QueryPieceWisePolynomials(uint32_t i, uint32_t j, double* breaks, unsigned* counts,
                                         double* coefficients) const;

  // Tag "SillModel", version byte 1, the model's record, then the lower
  // triangle of the sills by rows (10 doubles).
  void AddState(StreamSaverKeeper* keeper) const;

  CovarianceModelComponent* model;
  double sill[4][4];
};

class QE_EXPORT CombinedSillModels final {
 public:
  CombinedSillModels();
  // Copies clone every component (the integer 1 is thrown when one fails).
  CombinedSillModels(const CombinedSillModels& other);
  CombinedSillModels& operator=(const CombinedSillModels& other);
  ~CombinedSillModels();

  // Sum over components of Variance(i, j, option, w), w by the micro-scale
  // rule of CovarianceBetween. 0 with no component.
  virtual double Variance(uint32_t i, uint32_t j, NuggetOptionEnum option) const;
  // True only when the list holds exactly one component that answers true.
  virtual bool IsPieceWisePolynomialRepresentation() const;
  // Those of the first component (0 and nothing written when there is none).
  virtual unsigned GetnPieceWisePolynomials() const;
  virtual void QueryPieceWisePolynomials(uint32_t i, uint32_t j, double* breaks, unsigned* counts,
                                         double* coefficients) const;

  // Back to the defaults: no variables, groups or components, percentages
  // 100, shifts 0.
  void Clear();

  // Sum over components of sill[i][j] x Correlation(lag, option, w); the
  // caller has applied the shift and chosen w. Inline: the kriging fills call
  // it for every pair of data, and the call around the components' own
  // virtual calls cost as much as the summing.
  double Covariance(uint32_t i, uint32_t j, const double* lag, NuggetOptionEnum option, double w) const {
    double sum = 0.0;
    for (const SillModel& component : components) {
      sum += component.sill[i][j] * component.model->Correlation(lag, option, w);
    }
    return sum;
  }
  // Sum over components of sill[i][j] x (1 - Correlation(lag, 0, w)).
  double Semivariogram(uint32_t i, uint32_t j, const double* lag, double w) const;
  // The covariance between variable i at p and variable j at p + lag: the
  // shift rule and the micro-scale weight applied, then Covariance.
  double CovarianceBetween(uint32_t i, uint32_t j, const double* lag, NuggetOptionEnum option) const;

  // The lag correction of the pair (i, j): shift[0] when singleShift, else
  // shift[g(j)] - shift[g(i)]; subtract it from a lag.
  void PairShift(uint32_t i, uint32_t j, double* shiftOut) const;
  // The micro-scale weight of the pair: 0 when singleShift or the groups
  // differ, else 1 - measurementErrorPercent[g] / 100.
  double PairMicroScaleWeight(uint32_t i, uint32_t j) const;

  bool IsIsotropicPair(uint32_t i, uint32_t j, int32_t arg) const;
  // The first component whose range kind is 0, -1 when none.
  int32_t FindFirstWithoutRange() const;
  // Raises the diagonal sills of the first component without range to 0.001
  // of Variance(v, v, 0) where they are below it. Without such a component it
  // does nothing.
  void ApplyNuggetFloor();

  // 0 when the configuration can be evaluated, else 8: more than 4 variables
  // or groups, a variable's group outside [0, nGroups), a component without a
  // model or with parameters its model refuses, a non-finite sill, a
  // percentage outside [0, 100] (or NaN), or a non-finite shift of a group in
  // use.
  int Check() const;

  // Tag "CombinedSillModels", version byte 1, singleShift byte, uint32
  // nVariables, uint32 nGroups, the group indices of the variables, each
  // component's record, the percentages of the groups, the shift pairs of the
  // groups. Counts above 4 are written as they are but only 4 entries of each
  // array are read.
  void AddState(StreamSaverKeeper* keeper) const;

  bool singleShift;
  uint32_t nVariables;
  uint32_t nGroups;
  int32_t groupOfVariable[4];
  std::vector<SillModel> components;
  double measurementErrorPercent[4];
  double shift[6][2];
};

}  // namespace qe_ns
