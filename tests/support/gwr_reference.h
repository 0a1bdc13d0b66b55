// A textbook geographically weighted regression in long double, for the
// tests of qe_ns::GWR: at a location, the neighbours by brute force (every
// record within the radius, or the N nearest), the kernel weights with the
// same kernel, nearest distance A and bandwidth as the model, and the
// weighted least-squares solution by Gaussian elimination, with every
// output of the model's fit; and the whole-data sums (leave-one-out error,
// RSS, tr S, ENP, sigma², R², AICc) built from those fits. No scaling, no
// eigen-decomposition (but for the condition number): an independent road
// to the same numbers.
#pragma once

#include <cstdint>
#include <vector>

namespace qe_test {

struct GwrRecord {
  double x = 0.0;
  double y = 0.0;
  double value = 0.0;
  double weight = 1.0;
  std::vector<double> explanatory;
};

struct GwrReferenceSettings {
  int kernel = 8;
  // Finite: a fixed bandwidth, neighbours within radius (at most 1000,
  // nearest first). NaN: adaptive, the `neighbours` nearest.
  double bandwidth = 1.0;
  double radius = 1e300;
  int neighbours = 0;
  int nTrend = 1;
  bool useRecordWeights = false;
};

struct GwrReferenceFit {
  bool ok = false;
  int count = 0;
  std::vector<long double> beta;
  std::vector<std::vector<long double>> C;  // A^-1 B A^-1
  long double prediction = 0;                // x0' beta
  long double leverage = 0;                  // x0' A^-1 e
  long double q = 0;                         // x0' C x0
  long double localR2 = 0;
  long double condition = 0;  // sqrt of the eigenvalue ratio of the unit-diagonal system
};

// The kernel of the model's table, in long double.
long double GwrReferenceKernel(int kernel, long double A, long double d, long double h);

// The fit at (px, py): exclude leaves a record out (-1 none), target forms e
// (-1 none), x0 the row of the prediction outputs (may be empty).
GwrReferenceFit GwrReferenceAt(const std::vector<GwrRecord>& records, const GwrReferenceSettings& settings, double px,
                               double py, int64_t exclude, int64_t target, const std::vector<double>& x0);

// The design row of a record: explanatory values, then nTrend ones.
std::vector<double> GwrDesignRow(const GwrRecord& record, int nTrend);

struct GwrReferenceSums {
  bool ok = false;
  long double cv = 0;
  long double rss = 0;
  long double tss = 0;
  long double traceS = 0;
  long double enp = 0;
  long double sigma2 = 0;
  long double r2 = 0;
  long double r2Adjusted = 0;
  long double aicc = 0;
};

// Every record included (no condition limit).
GwrReferenceSums GwrReferenceWholeData(const std::vector<GwrRecord>& records, const GwrReferenceSettings& settings);

}  // namespace qe_test
