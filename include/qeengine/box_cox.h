// BoxCox: the Box-Cox power normalizer (x^lambda - 1) / lambda, the
// logarithm for lambda 0, for positive data.
//
// Normalize, Normalize_1 and both derivatives are closed forms; BoxCoxInit
// also fills the Transformation table over 10,000 geometrically spaced data
// breakpoints covering the data range widened on both sides, so that the
// table-based operations (getDf, the exact back-transformation) work too.
// Inputs outside the domain never fail: they are raised to the smallest
// usable value and reported through outOfRange. extrapolate is false.
//
// Filling writes only the object; a filled object is read-only and may be
// read from several threads at once.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/transformation.h"

class QE_EXPORT BoxCox : public Transformation {
 public:
  BoxCox();
  BoxCox(const BoxCox& other);
  BoxCox& operator=(const BoxCox& other);
  ~BoxCox() override;

  // Stores lambda (also when the range is then refused) and fills the table
  // for data from lo to hi, widened geometrically by a tenth of their ratio
  // on each side. lambda = 0 is the logarithm. Returns 0; 2 when memory runs
  // out (the table is then cleaned); 3, leaving the previous table untouched,
  // when lo < 0, hi > the largest float, lo > hi (also once lo is raised to
  // the smallest value the transform resolves), lo, hi or lambda not finite;
  // otherwise the result of FillClassifies (3 when the scores overflow the
  // float range).
  int BoxCoxInit(double lambda, double lo, double hi);
  double GetLambda() const;

  QENormalizerTypeEnum GetNormalizerType() const override;
  // (x^lambda - 1) / lambda (log x for lambda 0); x below the smallest
  // normal double is raised to it and reported out of range.
  double Normalize(double x, bool* outOfRange) const override;
  // (lambda y + 1)^(1 / lambda) (exp y for lambda 0), at most the largest
  // float; a base below the smallest normal float is raised to it and
  // reported out of range.
  double Normalize_1(double y, bool* outOfRange) const override;
  double Derivative1(double y) const override;
  double Derivative2(double y) const override;
  // The "BoxCox" block, version 2: the Transformation block, then lambda.
  int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;

  // NaN after construction.
  double lambda;
};
