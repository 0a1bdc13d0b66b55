// Prints the geographically weighted regression's local coefficients, hat
// values, leave-one-out error and AICc as CSV, for bench/compare_gwr.R to
// check against R's lm.wfit run at every location with the same weights.
// Not a timing program: it has its own main.
//
//   bench_gwr_values records   i,x,y,value,e1,e2
//   bench_gwr_values fits      config,i,b1,b2,b0,hat,prediction
//   bench_gwr_values sums      config,cv,aicc,rss
//
// The configurations, with the usual kernel definitions (b the bandwidth):
//   bisquare     (1 - (d/b)^2)^2 within b   kernel 3, h = b, radius b
//   gaussian     exp(-(d/b)^2 / 2)          kernel 2, h = sqrt(2) b, radius beyond the data
//   exponential  exp(-d/b)                  kernel 1, h = b (exp(A/h) cancels), radius beyond the data
//   adaptive     bisquare of the N nearest  kernel 3, parameter NaN, radius 0, N = N
// Records are in the data set's order (the tree build reorders them); the
// fit of record i includes it (its hat value is the leverage).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr.h"
#include "qeengine/gwr_2d.h"

namespace {

using Field = share_ns::FieldStorageBase;
constexpr int kRecords = 300;
constexpr int kExplanatory = 2;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fit itself is protected in the model: a thin subclass reaches it.
class Probe : public qe_ns::GWR<qe_ns::DataStorage2D, 1, 3, 2, qe_ns::FeatureStorage2D> {
 public:
  using GWR::InPointFuncInternal;
};

struct Config {
  const char* name;
  eWeightFunctionID kernel;
  double parameter, radius;
  int neighbours;  // > 0: adaptive
};

const Config kConfigs[] = {
    {"bisquare", eWeightFunction3, 35.0, 35.0, 0},
    {"gaussian", eWeightFunction2, 15.0 * std::sqrt(2.0), 1e6, 0},
    {"exponential", eWeightFunction1, 12.0, 1e6, 0},
    {"adaptive", eWeightFunction3, kNaN, 0.0, 40},
};

bool Build(qe_ns::DataStorage2D& storage) {
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const Field::eFieldID ids[] = {Field::kValue, Field::kRegressionExplanatory};
  const unsigned counts[] = {1, kExplanatory};
  if (!storage.Init(2, ids, counts) || !storage.SetnRecords(kRecords, true)) return false;
  for (int i = 0; i < kRecords; ++i) {
    const double xy[2] = {100.0 * u(rng), 100.0 * u(rng)};
    const double e[2] = {4.0 * u(rng) - 2.0, 4.0 * u(rng) - 2.0};
    const double value = 1.0 + xy[0] / 100.0 + (1.0 + xy[1] / 100.0) * e[0] - (0.5 + xy[0] / 200.0) * e[1] +
                         0.3 * (u(rng) - 0.5);
    if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kValue, &value, 0) ||
        !storage.SetField(i, Field::kRegressionExplanatory, &e[0], 0) ||
        !storage.SetField(i, Field::kRegressionExplanatory, &e[1], 1)) {
      return false;
    }
  }
  return storage.BuildNodes(nullptr);
}

int Init(Probe& model, qe_ns::DataStorage2D& storage, const Config& c) {
  model.UseConditionNumberLimit(false);
  model.SetWeightFunction(c.kernel, c.parameter);
  const int32_t never = 0;
  return c.neighbours > 0 ? model.InitGWR(&storage, nullptr, 0.0, 0.0, c.neighbours, c.neighbours, never)
                          : model.InitGWR(&storage, nullptr, c.radius, 0.0, 0, 1000, never);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  qe_ns::DataStorage2D storage(true);
  if (!Build(storage)) return 2;
  if (mode == "records") {
    std::printf("i,x,y,value,e1,e2\n");
    for (int i = 0; i < kRecords; ++i) {
      double xy[2], v, e1, e2;
      storage.GetCoordinates(i, xy, 0);
      storage.GetField(i, Field::kValue, &v, 0);
      storage.GetField(i, Field::kRegressionExplanatory, &e1, 0);
      storage.GetField(i, Field::kRegressionExplanatory, &e2, 1);
      std::printf("%d,%.17g,%.17g,%.17g,%.17g,%.17g\n", i, xy[0], xy[1], v, e1, e2);
    }
    return 0;
  }
  if (mode == "fits") {
    std::printf("config,i,b1,b2,b0,hat,prediction\n");
    for (const Config& c : kConfigs) {
      Probe model;
      if (Init(model, storage, c) != 0) return 3;
      qe_ns::GWRStatus st;
      if (!st.ReserveTarget(3)) return 2;
      for (int i = 0; i < kRecords; ++i) {
        double xy[2];
        storage.GetCoordinates(i, xy, 0);
        storage.GetField(i, Field::kRegressionExplanatory, &st.x0[0], 0);
        storage.GetField(i, Field::kRegressionExplanatory, &st.x0[1], 1);
        st.x0[2] = 1.0;
        if (const int code = model.InPointFuncInternal(st, 1 | 4 | 16, xy, -1, i); code != 0) return 10 + code;
        std::printf("%s,%d,%.17g,%.17g,%.17g,%.17g,%.17g\n", c.name, i, st.beta[0], st.beta[1], st.beta[2],
                    st.leverage, st.prediction);
      }
    }
    return 0;
  }
  if (mode == "sums") {
    std::printf("config,cv,aicc,rss\n");
    for (const Config& c : kConfigs) {
      Probe model;
      if (Init(model, storage, c) != 0) return 3;
      double cv = 0, aicc = 0;
      if (model.CalculateCV(cv, nullptr) != 0 || model.CalcualateErrorAndAICc(aicc, false, nullptr) != 0) return 4;
      std::printf("%s,%.17g,%.17g,%.17g\n", c.name, cv, aicc, model.GetInformationValue(1));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: bench_gwr_values records|fits|sums\n");
  return 1;
}
