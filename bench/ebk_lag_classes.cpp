// The twelve lag classes of one empirical Bayesian subset, for
// bench/compare_ebk_gstat.R to check against R gstat's variogram. Not a
// timing program: it has its own main. Reads from standard input
//
//   n maxLag
//   n lines: x y z
//
// builds the model over the points as one subset (subset size n, no
// transformation, power semivariograms, 10 simulations), reads the
// subset's stored bin table and prints CSV: class,lag,weight,gamma (gamma
// NaN for a class without pairs) of the classes of width maxLag / 12.
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/fit/lag_class.h"
#include "models/ebk/fit/log_bin_table.h"
#include "qeengine/field_storage_base.h"

namespace qe_ns {

template <class Tag>
struct EbkModelAccess;

struct LagClassesTag;
template <>
struct EbkModelAccess<LagClassesTag> {
  static ThreadFileStorage& Bins(EbkPlanar& model) { return *model.m_BinTableStorage; }
};

}  // namespace qe_ns

namespace {

using Field = share_ns::FieldStorageBase;
using Access = qe_ns::EbkModelAccess<qe_ns::LagClassesTag>;

int Run() {
  long long n = 0;
  double maxLag = 0.0;
  if (std::scanf("%lld %lf", &n, &maxLag) != 2 || n < 3 || !(maxLag > 0.0)) {
    std::fprintf(stderr, "expected: n maxLag, then n lines x y z\n");
    return 2;
  }
  qe_ns::DataStorage2D storage;
  const Field::eFieldID fields[] = {Field::kSourceId, Field::kValue};
  if (!storage.Init(2, fields, nullptr) || !storage.SetnRecords(n, true)) return 3;
  {
    qe_ns::DataStorage2D::WriteRun run(storage);
    for (long long i = 0; i < n; ++i) {
      double xy[2], z;
      if (std::scanf("%lf %lf %lf", &xy[0], &xy[1], &z) != 3) return 2;
      const int32_t id = static_cast<int32_t>(i + 1);
      if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kSourceId, &id, 0) ||
          !storage.SetField(i, Field::kValue, &z, 0)) {
        return 3;
      }
    }
  }
  if (!storage.BuildNodes(nullptr)) return 3;

  qe_ns::EmpiricalBayesianKriging_2D model;
  model.m_nSubsetSize = static_cast<uint32_t>(n);
  model.m_nSimulations = 10;
  model.m_nTransformation = 0;
  const volatile int32_t noCancel = 0;
  if (int code = model.Build(&storage, noCancel, nullptr); code != 0) {
    std::fprintf(stderr, "the build failed with code %d\n", code);
    return 1;
  }
  qe_ns::ThreadFileStorage& bins = Access::Bins(model);
  if (bins.KeyCount() != 1 || !bins.HasRecord(0)) {
    std::fprintf(stderr, "expected one subset with a bin table, found %lld subsets\n",
                 static_cast<long long>(bins.KeyCount()));
    return 1;
  }
  qe_ns::ContextSlotHolder slot;
  qe_ns::LogBinTable table;
  if (int code = bins.SwapLogBinTable(table, 0, 2, slot.Slot()); code != 0) {
    std::fprintf(stderr, "the bin table could not be read (code %d)\n", code);
    return 1;
  }
  qe_ns::LagClass classes[qe_ns::kLagClassCount];
  table.ToLagClasses(classes, maxLag);
  std::printf("class,lag,weight,gamma\n");
  for (int j = 0; j < qe_ns::kLagClassCount; ++j) {
    const qe_ns::LagClass& c = classes[j];
    std::printf("%d,%.17g,%.17g,%.17g\n", j + 1, c.lag, c.weight, c.weight > 0 ? c.sum / c.weight : NAN);
  }
  return 0;
}

}  // namespace

int main() {
  // The build is saved in a temporary folder of the program's own.
  std::string folder = (std::filesystem::temp_directory_path() / "qe-ebk-lags-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 3;
  setenv("QE_TMP", folder.c_str(), 1);
  const int code = Run();
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return code;
}
