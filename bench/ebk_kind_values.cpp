// Prints the plain semivariograms of the empirical Bayesian model kinds as
// CSV, for bench/compare_ebk_kinds.R to check against R gstat's
// variogramLine. Not a timing program: it has its own main.
//
//   bench_ebk_kind_values    kind,a,b,s,h,value
//
// s is the Matérn distance factor the kind uses (the widened table factor of
// its smoothness: practical range for kinds 7 and 8, half-value scale for 9
// to 11); 1 for the other kinds. Lags: 0 to 3a in 60 steps.
#include <cmath>
#include <cstdio>

#include "models/ebk/fit/variogram_kind.h"
#include "runtime/matern_tables.h"

namespace {

void Print(int kind, double a, double b) {
  const auto k = qe_ns::EbkVariogramKind<double>::Make(kind, a, b);
  double s = 1.0;
  if (kind >= 7 && kind <= 11) {
    const float nu = static_cast<float>(kind == 7 || kind == 10 ? 1.0 : kind == 9 ? 0.5 : b);
    const float* table =
        kind <= 8 ? qe_ns::MaternScaleTables::PracticalRange() : qe_ns::MaternScaleTables::HalfValue();
    s = double{qe_ns::MaternScaleFactor(table, nu)};
  }
  const double extent = kind <= 2 ? 3.0 : 3.0 * a;
  for (int i = 0; i <= 60; ++i) {
    const double h = extent * i / 60.0;
    std::printf("%d,%.17g,%.17g,%.17g,%.17g,%.17g\n", kind, a, b, s, h, k.Semivariogram(h));
  }
}

}  // namespace

int main() {
  std::printf("kind,a,b,s,h,value\n");
  Print(1, 1.0, 0.0);
  Print(2, 0.6, 0.0);
  Print(2, 1.5, 0.0);
  Print(6, 2.0, 0.0);
  Print(7, 1.7, 0.0);
  Print(8, 1.7, 0.6);
  Print(8, 2.2, 2.5);
  Print(9, 1.3, 0.0);
  Print(10, 1.3, 0.0);
  Print(11, 0.8, 1.7);
  return 0;
}
