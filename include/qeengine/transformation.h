// Transformation: a normalizer held as a monotone piecewise-linear table
// between the data axis (Z) and the normal-score axis (Y).
//
// massiveZ (double) and massiveY (float) hold ascending breakpoints, each
// axis at least two; coefZtoY holds one line per interval of massiveZ (data
// -> score) and coefYtoZ one per interval of massiveY (score -> data). The
// two axes may have different lengths. FillClassifies builds the interval
// lookups from the arrays; until it has succeeded every lookup returns NaN
// with outOfRange. With extrapolate false, inputs beyond the table are
// clamped to its ends and reported out of range (the end interval's line is
// used); with extrapolate true the end lines are extended.
//
// Every table kind (direct normal scores, kernel mixtures, multi-skew fits,
// Box-Cox, arcsine) fills the same table through its Init operation, which
// ends with FillClassifies. A table that a caller fills by hand is refused by
// FillClassifies unless its breakpoints are finite and ascending (ties
// allowed) and the line counts match; an axis left empty (or with a single
// breakpoint) simply stays without lookups.
//
// The object owns its vectors. A filled table is read-only and may be read
// from several threads at once; filling, cleaning, loading and assignment
// need exclusive access.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/interval_classifier.h"
#include "qeengine/normalizer.h"

class QE_EXPORT Transformation : public Normalizer {
 public:
  // An empty table; positiveData false; both lookups not built.
  explicit Transformation(bool extrapolate);
  Transformation(const Transformation& other);
  Transformation& operator=(const Transformation& other);
  ~Transformation() override;

  QENormalizerTypeEnum GetNormalizerType() const override;
  // The standard normal probability of Normalize(x) (through the kind's own
  // Normalize). A value clamped below the table gives exactly 0, above it
  // exactly 1; NaN for x NaN, for an empty table and when no score exists.
  float getDf(double x) const override;
  double Normalize(double x, bool* outOfRange) const override;
  // The lookup uses y rounded to float; the line is evaluated with y itself.
  double Normalize_1(double y, bool* outOfRange) const override;
  // The "Transformation" block, version 3: extrapolate, coefZtoY, massiveZ,
  // coefYtoZ, massiveY. Reading refuses with 29 a wrong tag or version, a
  // short stream, counts that exceed the bytes left or do not match (lines =
  // breakpoints - 1, or no breakpoints without lines) before allocating, and
  // breakpoints that are not finite and ascending; then it rebuilds the lookups
  // (FillClassifies). positiveData is not stored. A failed read leaves the
  // table partly loaded without lookups.
  int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  // True for 2 (getDf) only.
  bool getCpb(int capability) const override;
  // Normalize_1 at the standard normal quantile of p; a quantile that is not
  // finite (p at or beyond 0 or 1) becomes minus or plus the largest float.
  double GetDf_1(double p) const override;
  using Normalizer::CalculateMeanOrVariation;
  // Exact integration of the score -> data lines against the normal density
  // with mean m and standard deviation s, the end lines extended over the
  // tails whatever extrapolate says. With positiveData the lower tail is left
  // out of the mean and a negative mean becomes 0. NaN outputs for a table
  // with fewer than three score breakpoints.
  void CalculateMeanOrVariation(double* mean, double* sd, double m, double s) const override;

  // Rebuilds both interval lookups from the breakpoint arrays (an axis with
  // fewer than two breakpoints gets none). Returns 0; 2 when memory runs
  // out; 3, leaving both lookups not built, when an axis is inconsistent: a
  // line count other than breakpoints - 1 (lines without breakpoints
  // included) or breakpoints that are not finite and ascending.
  virtual int FillClassifies();

  // Empties the four vectors and marks both lookups not built; the flags are
  // unchanged.
  void TransformationClean();
  // The first score breakpoint, null when there is none.
  const float* GetMassiveY() const;
  // The first score -> data line, null when there is none.
  const NormalizerGaussian_AB* GetCoefYtoZ() const;
  unsigned GetCountOfIntervalYtoZ() const;

  // True: beyond the table the end lines are extended; false: inputs are
  // clamped to the table and reported out of range.
  bool extrapolate;
  // Set by fits of positive-only data; read only by the back-transformation.
  bool positiveData;
  std::vector<NormalizerGaussian_AB> coefZtoY;
  std::vector<double> massiveZ;
  IntervalClassifier<double> classifyZ;
  std::vector<NormalizerGaussian_AB> coefYtoZ;
  std::vector<float> massiveY;
  IntervalClassifier<float> classifyY;

 protected:
  // The lines of a table whose two axes have the same number of breakpoints
  // (the closed-form and fitted kinds): for each interval, data -> score with
  // slope dY / dZ, or the flat midpoint line when the slope would overflow or
  // the data step is zero; score -> data with slope dZ / dY, or the flat
  // midpoint line when the score step is below 1e-5. Resizes the line vectors
  // to n - 1; throws std::bad_alloc when memory is short.
  void FillIntervalCoefficients();
  // Marks both lookups not built, keeping the arrays.
  void InvalidateClassifiers();
};
