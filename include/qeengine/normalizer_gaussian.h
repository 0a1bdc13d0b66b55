// NormalizerGaussian: the data's distribution smoothed by a mixture of normal
// kernels, and the normal-score table of that mixture.
//
// NormalizerGaussianInit fits the kernels by expectation-maximisation (the
// number of kernels chosen by an information criterion, or fixed by the
// host), drops the lightest kernels that together weigh at most 0.0001,
// normalises the rest and turns the mixture's distribution function F into
// the piecewise-linear Transformation table: the table spans F from about
// 1e-7 to 1 - 1e-7 and every interval is short enough that F on the data
// axis and the standard normal distribution function on the score axis are
// straight within 5e-5. Beyond the table the end lines are extended. getPd is
// the mixture density.
//
// GaussianKernelsParams is the description the host reads back (through
// GetGaussianKernelsParams): the kernel cap and the kernels, heaviest first.
//
// Filling, loading and assignment need exclusive access; a fitted object is
// read-only and may be read from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/gaussian_kernels.h"
#include "qeengine/normalizer_parameters.h"
#include "qeengine/transformation.h"

class QE_EXPORT GaussianKernelsParams {
 public:
  virtual ~GaussianKernelsParams();
  // The cap on the number of kernels of the last fit: min(8, max(1,
  // (count + 1) / 3)).
  virtual unsigned GetMaxNumberOfKernels() const;
  virtual unsigned GetNumberOfKernels() const;
  // The kernels, sorted by weight (heaviest first), removed kernels (weight 0,
  // NaN mean and sd) at the end; null when there are none.
  virtual const GaussianKernels* GetKernels() const;

 protected:
  GaussianKernelsParams();
  GaussianKernelsParams(const GaussianKernelsParams& other);
  GaussianKernelsParams& operator=(const GaussianKernelsParams& other);

  uint32_t maxNumberOfKernels;
  std::vector<GaussianKernels> kernels;
};

class QE_EXPORT NormalizerGaussian : public Transformation, public GaussianKernelsParams {
 public:
  NormalizerGaussian();
  NormalizerGaussian(const NormalizerGaussian& other);
  NormalizerGaussian& operator=(const NormalizerGaussian& other);
  ~NormalizerGaussian() override;

  // Fits the mixture to params.data and fills the table (a previous table is
  // discarded). params.numberOfKernels: -1 chooses the count, a positive
  // value fixes it (reduced to the cap), 0 or other negative values are
  // refused. Returns 0; 1 when no kernel keeps a positive weight or a score is
  // not finite; 2 for memory; 23 for a refused kernel count, a fixed count
  // with fewer than two values, kept weights of 0.9 or less, or no data
  // record; 25 when cancelled; 36 when the segmentation start finds fewer
  // groups than kernels; 45 for the automatic choice with fewer than two
  // values or data without variance; the chord test's status when its root
  // finding fails. On failure the table is left without lookups.
  int NormalizerGaussianInit(const NormalizerGaussianParameters& params, const volatile int32_t& cancel);

  QENormalizerTypeEnum GetNormalizerType() const override;
  const GaussianKernelsParams* GetGaussianKernelsParams() const override;
  // The mixture density at x (kernels of positive weight and sd above
  // 2.2250738585072014e-307), as a float; 0 without kernels.
  float getPd(double x) const override;
  // True for 1 (getPd) and 2 (getDf).
  bool getCpb(int capability) const override;
  // The "NormalizerGaussian" block, version 4: the Transformation block, the
  // kernel cap, the kernel count and per kernel weight, mean and sd. Reading
  // refuses with 29 a wrong tag or version, a short stream, a cap above 8 and
  // more than 64 kernels, before allocating; 2 for memory.
  int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
};
