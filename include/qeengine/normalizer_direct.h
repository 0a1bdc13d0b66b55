// The direct normal-score tables: each data value maps to the standard
// normal quantile of its (declustering-weighted) cumulative probability.
//
// NormalizerDirectLine builds the Transformation table from n (value,
// weight) pairs. Every interval between data values is subdivided until the
// standard normal distribution function is linear on it within 5e-5 in
// probability, so that the table's lines follow the normal curve. The two
// axes are built independently (massiveZ grows only where the value strictly
// increases, massiveY only where the score does) and the score axis runs from
// minus to plus the largest float. Values beyond the data are clamped and
// reported out of range. The kriging predictor builds one private table per
// prediction; the host builds them for whole data sets.
//
// NormalizerDirectBasic adds scoreAtBreakpoint, the score returned for a
// value exactly at a data breakpoint: the score of the middle probability of
// the step there. NormalizerDirect (kind 1) is filled only by SaveLoad and
// offers no marginal functions; NormalizerDirectLine (kind 2) is the one with
// an Init operation. All three share copy, SaveLoad and Normalize.
//
// Construction writes only the object; a filled table is read-only and may
// be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/transformation.h"

// A data value and a weight (input of NormalizerDirectLineInit), or a value
// and a cumulative probability.
struct NormalizerDirect_ZP {
  double z;
  double p;
};
static_assert(sizeof(NormalizerDirect_ZP) == 16);
static_assert(offsetof(NormalizerDirect_ZP, z) == 0);
static_assert(offsetof(NormalizerDirect_ZP, p) == 8);

class QE_EXPORT NormalizerDirectBasic : public Transformation {
 public:
  NormalizerDirectBasic();
  NormalizerDirectBasic(const NormalizerDirectBasic& other);
  NormalizerDirectBasic& operator=(const NormalizerDirectBasic& other);
  ~NormalizerDirectBasic() override;

  QENormalizerTypeEnum GetNormalizerType() const override;
  // The table lookup with clamping, except that a value equal to the
  // breakpoint that begins its interval, or to the last breakpoint, returns
  // that breakpoint's score.
  double Normalize(double x, bool* outOfRange) const override;
  // The "NormalizerDirectBasic" block, version 2: the Transformation block,
  // then scoreAtBreakpoint (a count equal to the number of data breakpoints,
  // then the floats). Refusals as for Transformation (29, 2).
  int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;

  // One score per entry of massiveZ.
  std::vector<float> scoreAtBreakpoint;

 protected:
  // Builds the table from count records sorted by value with non-decreasing
  // probabilities (z = value, p = cumulative probability). Returns 0; 1 for
  // count < 2; 2 for memory; 45 when either axis ends with fewer than three
  // breakpoints (the data collapse); the status of the chord test; or the
  // result of FillClassifies. On failure the table is left without lookups.
  int ConstructTransform(const NormalizerDirect_ZP* points, unsigned count);
};

class QE_EXPORT NormalizerDirect : public NormalizerDirectBasic {
 public:
  NormalizerDirect();
  NormalizerDirect(const NormalizerDirect& other);
  NormalizerDirect& operator=(const NormalizerDirect& other);
  ~NormalizerDirect() override;

  QENormalizerTypeEnum GetNormalizerType() const override;
  // False for every capability.
  bool getCpb(int capability) const override;
};

class QE_EXPORT NormalizerDirectLine : public NormalizerDirectBasic {
 public:
  NormalizerDirectLine();
  NormalizerDirectLine(const NormalizerDirectLine& other);
  NormalizerDirectLine& operator=(const NormalizerDirectLine& other);
  ~NormalizerDirectLine() override;

  QENormalizerTypeEnum GetNormalizerType() const override;

  // Builds the table from n (value, weight) pairs; a previous table is
  // discarded. Pairs are examined in input order, for each the cancel flag
  // first. Returns 0; 1 when n < 2, pairs is null or a value is not finite;
  // 2 when memory runs out; 25 when the cancel flag is found raised; 42 when
  // a weight is negative or not a number, or the total weight is zero or not
  // finite; 45 when the values collapse (all equal); otherwise the result of
  // the construction.
  int NormalizerDirectLineInit(unsigned n, const NormalizerDirect_ZP* pairs, const volatile int32_t& cancel);

 private:
  // Turns the weights of records 1 .. n of buffer (n + 2 records) into
  // mid-probabilities and builds the table.
  int NormalizerDirectProcess(unsigned n, NormalizerDirect_ZP* buffer);
};
