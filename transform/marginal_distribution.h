// MarginalDistribution: the base distributions G of the multi-skew fit behind
// one small interface: set from moments or fit from data, then evaluate the
// log-density, density, distribution function and quantile, report the kind
// and its number of extra parameters, copy, save and restore.
//
// Six kinds exist (kMarginal* below): Student t, log-normal, gamma and normal
// are set from the data's mean and standard deviation (the Student t also
// from its degrees of freedom); the empirical flexible-curve kinds, plain and
// on the logarithm of the data, are fitted from the data. The way a kind is
// not made answers 67 (kMarginalMadeOtherWay), so a caller tries the other.
//
// Objects are created by CreateMarginalDistribution with every parameter NaN
// and become usable after a successful set, fit or read. The owner deletes
// them. A usable object is read-only: its const operations may run on any
// number of threads at once; setting, fitting and reading need exclusive
// access. Internal to the library (not exported).
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/state_stream.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

// The kinds; 0 to 4 are also the base kinds of the multi-skew search, 256 is
// used only as the marginal of a Student t fit without finite degrees of
// freedom.
inline constexpr int32_t kMarginalStudentT = 0;
inline constexpr int32_t kMarginalLogNormal = 1;
inline constexpr int32_t kMarginalGamma = 2;
inline constexpr int32_t kMarginalEmpirical = 3;
inline constexpr int32_t kMarginalLogEmpirical = 4;
inline constexpr int32_t kMarginalNormal = 256;

// This kind is not made this way (set from moments or fitted from data).
inline constexpr int32_t kMarginalMadeOtherWay = 67;

// True for the kinds defined only for positive data (log-normal, gamma,
// log-empirical).
inline bool IsPositiveMarginalKind(int32_t kind) {
  return kind == kMarginalLogNormal || kind == kMarginalGamma || kind == kMarginalLogEmpirical;
}
// True for the kinds above (the ones CreateMarginalDistribution makes).
inline bool IsMarginalKind(int32_t kind) { return (kind >= 0 && kind <= 4) || kind == kMarginalNormal; }

class MarginalDistribution {
 public:
  MarginalDistribution() = default;
  MarginalDistribution(const MarginalDistribution&) = default;
  MarginalDistribution& operator=(const MarginalDistribution&) = delete;
  virtual ~MarginalDistribution();

  // The kind's state block (versions and layouts in the concrete classes).
  // Reading returns 29 for a wrong version or tag, a short stream or counts
  // that do not fit the kind; 2 when memory runs out.
  virtual int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) = 0;
  virtual int32_t Kind() const = 0;
  // The parameters the fit adds to the model (1 for the Student t, the
  // curve's piece count for the empirical kinds, else 0).
  virtual int32_t ExtraParameterCount() const;
  // True only for the Student t, the one kind that reads df.
  virtual bool UsesThirdParameter() const;
  // Sets the distribution from the data's mean and standard deviation (and
  // degrees of freedom). 0; 47 for parameters the kind cannot take; 67 when
  // the kind is fitted from data instead.
  virtual int SetFromMoments(double mean, double sd, double df);
  // Fits the distribution to n ascending distinct values with weights summing
  // to 1. 0; 72 for a value the kind cannot take; 25 when cancelled; 2 for
  // memory; 67 when the kind is set from moments instead.
  virtual int FitFromData(uint32_t n, const double* values, const double* weights,
                          const CancelPointer volatile& cancel);
  virtual double LogDensity(double x) const = 0;
  // exp(LogDensity(x)).
  virtual double Density(double x) const;
  virtual double Cdf(double x) const = 0;
  virtual double Quantile(double p) const = 0;
  // A new object of the same kind and state.
  virtual std::unique_ptr<MarginalDistribution> Clone() const = 0;
};

// A new object of the kind with NaN parameters; null for any other kind (and
// when memory runs out).
std::unique_ptr<MarginalDistribution> CreateMarginalDistribution(int32_t kind);

}  // namespace qe_ns
