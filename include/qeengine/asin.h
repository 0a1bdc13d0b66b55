// ASin: the arcsine normalizer, for proportions in [0, 1].
//
// Normalize, Normalize_1 and both derivatives are closed forms; ASinInit
// also fills the Transformation table over 10,000 data breakpoints (i + 0.5)
// / 10000 so that the table-based operations (getDf, the exact
// back-transformation) work too. Values outside [0, 1] never fail: they are
// clamped and reported through outOfRange. The table's lines are not
// extended: extrapolate is false.
//
// Filling writes only the object; a filled object is read-only and may be
// read from several threads at once.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/transformation.h"

class QE_EXPORT ASin : public Transformation {
 public:
  ASin();
  ASin(const ASin& other);
  ASin& operator=(const ASin& other);
  ~ASin() override;

  // Fills the table: data breakpoints (i + 0.5) / 10000, scores their
  // arcsine. Returns 0; 2 when memory runs out (the table is then cleaned);
  // otherwise the result of FillClassifies.
  int ASinInit();

  QENormalizerTypeEnum GetNormalizerType() const override;
  // asin(x); x below 0 gives 0 and x above 1 gives asin(1), both out of
  // range; NaN gives NaN out of range.
  double Normalize(double x, bool* outOfRange) const override;
  // sin(y), never out of range.
  double Normalize_1(double y, bool* outOfRange) const override;
  double Derivative1(double y) const override;
  double Derivative2(double y) const override;
};
