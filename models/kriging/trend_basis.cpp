/*
 * Fills or accumulates the monomials of a trend row by increasing degree, so a lower order's row
 * is a prefix of a higher one's. TrendTermCount gives the number of doubles the row must hold, and
 * the range check on the order that the table lookups do not make themselves.
 */
#include "models/kriging/trend_basis.h"

namespace qe_ns {

namespace {

void WriteRow0(double, double, double*) {}
void WriteRow1(double, double, double* row) { row[0] = 1.0; }
void WriteRow2(double x, double y, double* row) {
  row[0] = 1.0;
  row[1] = x;
  row[2] = y;
}
void WriteRow3(double x, double y, double* row) {
  WriteRow2(x, y, row);
  row[3] = x * x;
  row[4] = x * y;
  row[5] = y * y;
}
void WriteRow4(double x, double y, double* row) {
  // With x = 2 and y = 3 the full row is 1, 2, 3, 4, 6, 9, 8, 12, 18, 27.
  WriteRow3(x, y, row);
  row[6] = x * x * x;
  row[7] = x * x * y;
  row[8] = x * y * y;
  row[9] = y * y * y;
}

void AddRow0(double, double, double*) {}
void AddRow1(double, double, double* row) { row[0] += 1.0; }
// Needs an initialised row, since each term is read before it is added to.
void AddRow2(double x, double y, double* row) {
  row[0] += 1.0;
  row[1] += x;
  row[2] += y;
}
void AddRow3(double x, double y, double* row) {
  AddRow2(x, y, row);
  row[3] += x * x;
  row[4] += x * y;
  row[5] += y * y;
}
void AddRow4(double x, double y, double* row) {
  AddRow3(x, y, row);
  row[6] += x * x * x;
  row[7] += x * x * y;
  row[8] += x * y * y;
  row[9] += y * y * y;
}

}  // namespace

int32_t TrendTermCount(int32_t order) {
  static constexpr int32_t kCounts[5] = {0, 1, 3, 6, 10};
  return order >= 0 && order <= kMaxTrendOrder ? kCounts[order] : -1;
}

const PolynomialBasisRow kWriteTrendRow[5] = {WriteRow0, WriteRow1, WriteRow2, WriteRow3, WriteRow4};
const PolynomialBasisRow kAddTrendRow[5] = {AddRow0, AddRow1, AddRow2, AddRow3, AddRow4};

}  // namespace qe_ns
