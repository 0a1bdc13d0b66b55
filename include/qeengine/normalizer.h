// Normalizer: the interface of every data transformation the library applies
// before modelling and undoes after prediction.
//
// A normalizer maps a data value to a normal score (Normalize) and back
// (Normalize_1), offers the distribution function, density and quantile of
// its fitted marginal where it has them (getCpb tells which), the first two
// derivatives of the back-transformation, and the mean and standard deviation
// of the data value when the score is Gaussian (CalculateMeanOrVariation).
// The host constructs a concrete kind, fits it through that kind's Init
// operation, saves and restores it through SaveLoad, and hands it to a
// kriging model, which calls only the virtual operations below. The order of
// the virtual operations is part of the interface shared with the host.
//
// Throughout, the second output of CalculateMeanOrVariation is a standard
// deviation, and every input called s is a standard deviation. Output
// pointers may be null; only the non-null outputs are written.
//
// A filled normalizer is read-only: any number of threads may call its const
// operations at once. Filling, loading and assignment need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/state_stream.h"

// The kinds of normalizer; also the argument of CreateTransformation.
enum QENormalizerTypeEnum : int32_t {
  // Normalizer, Transformation and NormalizerDirectBasic.
  QENormalizerTypeNone = 0,
  QENormalizerTypeDirect = 1,
  QENormalizerTypeDirectLine = 2,
  QENormalizerTypeGaussian = 4,
  QENormalizerTypeLogNormal = 8,
  QENormalizerTypeBoxCox = 16,
  QENormalizerTypeASin = 32,
  QENormalizerTypeMultiSkew = 64,
};

// One line of a piecewise-linear table: value = a * input + b.
struct NormalizerGaussian_AB {
  double a;
  double b;
};
static_assert(sizeof(NormalizerGaussian_AB) == 16);
static_assert(offsetof(NormalizerGaussian_AB, a) == 0);
static_assert(offsetof(NormalizerGaussian_AB, b) == 8);

// The fit descriptions of the kernel-mixture and multi-skew kinds, reached
// through GetGaussianKernelsParams and GetMultiSkewParams.
class GaussianKernelsParams;
class MultiSkewParams;

class QE_EXPORT Normalizer {
 public:
  Normalizer() = default;
  Normalizer(const Normalizer&) = default;
  Normalizer& operator=(const Normalizer&) = default;
  virtual ~Normalizer();

  // The kind; 0 here.
  virtual QENormalizerTypeEnum GetNormalizerType() const;
  // The kernel-mixture description of that kind; null here.
  virtual const GaussianKernelsParams* GetGaussianKernelsParams() const;
  // The multi-skew description of that kind; null here.
  virtual const MultiSkewParams* GetMultiSkewParams() const;
  // Kept for the interface's slot order; null, and no kind overrides it.
  virtual void* ReservedOperation();
  // The marginal distribution function at the data value x; 0 here.
  virtual float getDf(double x) const;
  // The marginal density at x; 0 here.
  virtual float getPd(double x) const;
  // Data value -> normal score. *outOfRange (when not null) reports that x
  // lay outside the domain or the table and was clamped, or that no score
  // exists (then the result is NaN).
  virtual double Normalize(double x, bool* outOfRange) const = 0;
  // Normal score -> data value, with outOfRange as above.
  virtual double Normalize_1(double y, bool* outOfRange) const = 0;
  // Sizes, writes or reads the kind's state (see qeengine/state_stream.h).
  // Returns 0 or a code (29 for a wrong tag, version or short stream, 2 for
  // memory). Here nothing is stored.
  virtual int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode);
  // Whether the kind offers a marginal function: 1 the density (getPd), 2
  // the distribution function (getDf). False here for every value.
  virtual bool getCpb(int capability) const;
  // The data value at probability p of the marginal; 0 here.
  virtual double GetDf_1(double p) const;
  // The first and second derivatives of Normalize_1 at the score y; 0 here.
  virtual double Derivative1(double y) const;
  virtual double Derivative2(double y) const;
  // The second-order (delta-method) approximation: ya is the score whose
  // back-transformation centres the mean, yb the score where the derivatives
  // are taken, t1 to t4 variance terms entering the mean as
  // t1 - t2 + t3 + t4 and the variance as t1 - t2 - t3 - t4. A non-finite
  // derivative gives NaN.
  virtual void CalculateMeanOrVariation(double* mean, double* sd, double ya, double yb, double t1, double t2, double t3,
                                        double t4) const;
  // The mean and standard deviation of the data value when the score is
  // normal with mean m and standard deviation s.
  virtual void CalculateMeanOrVariation(double* mean, double* sd, double m, double s) const = 0;

  // The inverse problem: the score mean and standard deviation whose
  // two-moment back-transformation has data mean m and standard deviation s.
  // False when none was found (m out of range, no convergence); the outputs
  // are written only on success.
  bool CalculateMeanOrVariationDirect(double* mean, double* sd, double m, double s) const;
};
