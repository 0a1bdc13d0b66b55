// Prints the second-generation regression's local predictions and hat
// values, and its leave-one-out sum, sigma² and effective number of
// parameters, as CSV for bench/compare_gwr2.R to check against R's lm.wfit
// fitted on the monomials of the coordinates at every location with the
// same kernel weights. Not a timing program: it has its own main.
//
//   bench_gwr2_values records   i,x,y,value
//   bench_gwr2_values fits      config,i,prediction,hat
//   bench_gwr2_values sums      config,cvall,sigma2,enp
//
// Configurations (no condition-number limit; b the bandwidth):
//   bisquare1/2   (1 - (d/b)^2)^2 within b = 35, power 1 or 2   kernel 3, radius b
//   gaussian1/2   exp(-(d/b)^2), b = 20, power 1 or 2           kernel 2, radius beyond the data
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr2_2d.h"
#include "qeengine/stream_saver_keeper.h"

namespace {

using Field = share_ns::FieldStorageBase;
constexpr int kRecords = 300;

// Passes stored values through unchanged in both directions, so predictions and sums stay in the
// units of the printed records. It borrows the storage, which main therefore declares first and
// destroys last.
class FieldValues final : public qe_ns::DataModificator {
 public:
  explicit FieldValues(const qe_ns::DataStorage2D* data) : data_(data) {}
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { keeper->AddTag("bench_gwr2_values"); }
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  double GetValue(int64_t record) const override {
    double v = 0.0;
    data_->GetField(record, Field::kValue, &v, 0);
    return v;
  }
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

// h is the kernel's bandwidth and radius the search distance. They are separate because a Gaussian
// weight never reaches zero, so its bandwidth cannot double as a cutoff.
struct Config {
  const char* name;
  eWeightFunctionID kernel;
  double h, radius;
  int power;
};

// The bisquare weight is 0 at d = 35, so a radius of 35 loses nothing. The Gaussian rows use 1e4,
// far beyond the 141 diagonal of the 100 x 100 square, so all records take part. The name becomes
// the config column of the output.
const Config kConfigs[] = {
    {"bisquare1", eWeightFunction3, 35.0, 35.0, 1},
    {"bisquare2", eWeightFunction3, 35.0, 35.0, 2},
    {"gaussian1", eWeightFunction2, 20.0, 1e4, 1},
    {"gaussian2", eWeightFunction2, 20.0, 1e4, 2},
};

// The fixed seed gives every run the same records, so the outputs of separate runs, one per mode,
// can be joined by i.
bool Build(qe_ns::DataStorage2D& storage) {
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const Field::eFieldID ids[] = {Field::kValue};
  if (!storage.Init(1, ids, nullptr) || !storage.SetnRecords(kRecords, true)) return false;
  for (int i = 0; i < kRecords; ++i) {
    // Braces evaluate from left to right, so x is drawn before y and the noise after both; another
    // order would produce other records.
    const double xy[2] = {100.0 * u(rng), 100.0 * u(rng)};
    const double sx = xy[0] / 100.0, sy = xy[1] / 100.0;
    // The sine keeps the surface from being an exact polynomial of power 1 or 2, so the fits leave
    // real residuals. The noise lies between -0.15 and 0.15.
    const double value = 2.0 + 3.0 * sx - sy + 2.0 * sx * sy - 1.5 * sy * sy + std::sin(6.0 * sx) + 0.3 * (u(rng) - 0.5);
    if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kValue, &value, 0)) return false;
  }
  // The nodes are built last, once all coordinates are in place.
  return storage.BuildNodes(nullptr);
}

int Init(qe_ns::GWR22D& model, qe_ns::DataStorage2D& storage, const FieldValues& values, const Config& c) {
  model.SetData(&storage, &values);
  NeighboursSearchParam p;
  p.a = p.b = c.radius;
  // The cap is above the 300 records, so the radius alone decides which points enter a fit.
  p.maxNeighbours = 1000;
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p);
  model.SetPower(c.power);
  model.UseConditionNumberLimit(false);
  model.SetWeightFunction(c.kernel, c.h);
  const int32_t never = 0;
  // Initialisation follows all the settings, and its code goes back to main, where anything but 0
  // ends the program.
  return model.InitGWR2(never);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  qe_ns::DataStorage2D storage(true);
  if (!Build(storage)) return 2;
  const FieldValues values(&storage);
  if (mode == "records") {
    std::printf("i,x,y,value\n");
    for (int i = 0; i < kRecords; ++i) {
      double xy[2];
      storage.GetCoordinates(i, xy, 0);
      std::printf("%d,%.17g,%.17g,%.17g\n", i, xy[0], xy[1], values.GetValue(i));
    }
    return 0;
  }
  if (mode == "fits") {
    std::printf("config,i,prediction,hat\n");
    for (const Config& c : kConfigs) {
      qe_ns::GWR22D model;
      if (Init(model, storage, values, c) != 0) return 3;
      // One status serves all records of a configuration and is overwritten by each fit, so its
      // values must be read before the next call.
      qe_ns::GWR2Status status;
      for (int i = 0; i < kRecords; ++i) {
        double xy[2];
        storage.GetCoordinates(i, xy, 0);
        // The fit is made at the record's own location. Adding 10 keeps small positive error codes
        // apart from the exit codes 2, 3 and 4 used elsewhere in main.
        if (const int code = model.InPointFuncInternal(status, 4 | 16, xy, -1, i); code != 0) return 10 + code;
        // localValue is relative to the model's mean, which has to be added back: a mean of 3.2
        // and a local value of -0.5 print as 2.7.
        std::printf("%s,%d,%.17g,%.17g\n", c.name, i, model.GetMean() + status.localValue, status.leverage);
      }
    }
    return 0;
  }
  if (mode == "sums") {
    std::printf("config,cvall,sigma2,enp\n");
    for (const Config& c : kConfigs) {
      qe_ns::GWR22D model;
      if (Init(model, storage, values, c) != 0) return 3;
      double cv = 0.0;
      const int32_t never = 0;
      // CalculateError has to succeed before sigma² and the effective number are read from the
      // model below; the leave-one-out sum comes back through cv instead.
      if (model.CalculateCVAll(cv, nullptr) != 0 || model.CalculateError(true, never) != 0) return 4;
      std::printf("%s,%.17g,%.17g,%.17g\n", c.name, cv, model.GetSigma2(), model.GetEffectiveNumber());
    }
    return 0;
  }
  // The usage goes to stderr, so redirected CSV output never contains it.
  std::fprintf(stderr, "usage: bench_gwr2_values records|fits|sums\n");
  return 1;
}
