// Damages the saved processing results of a diffusion kernel and processes
// again: the restore must refuse what does not fit (and walk anew) or take
// a set whose sizes and nearest cells fit the lattice; either way every
// leave-one-out row, prediction, the range and the squared-density integral
// must answer without reading outside the grid.
//
// The first input byte picks the target (byte % 9): 0 the whole-state data
// itself, 1 bytes XORed over the whole-state file, 2 a valid one cut to the
// length in the next two bytes (little-endian), 3 bytes XORed over the
// nearest-cell part ("ds18"), 4 over the first rate part ("ds19-0"), 5 over
// the weight grid ("ds21"), 6 to 8 over the lattice data grid's records
// ("-1.ds01"), its cell-to-record map ("-1.ds04") and its record-to-cell
// map ("-1.ds05").
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/storage_part_files.h"
#include "platform/wide_text.h"
#include "qeengine/diffusion_kernel.h"
#include "qeengine/runtime_services.h"

namespace {

using F = share_ns::FieldStorageBase;
const volatile int32_t kGo = 0;

constexpr int kTargets = 9;
constexpr const char* kExtensions[kTargets] = {".ds00",   ".ds00",     ".ds00",     ".ds18",    ".ds19-0",
                                               ".ds21",   "-1.ds01",   "-1.ds04",   "-1.ds05"};
constexpr uint32_t kElementSizes[kTargets] = {1, 1, 1, 8, 4, 4, 1, 8, 8};

struct Set {
  qe_ns::DataStorage2D data{true};
  std::wstring name;
  std::string paths[kTargets];
  std::vector<uint8_t> parts[kTargets];
};

void Configure(qe_ns::DiffusionKernel2D& model, qe_ns::DataStorage2D& data) {
  model.SetWeight(1.5);
  model.SetnIterations(6);
  model.SetData(&data);
}

Set* Save() {
  auto* s = new Set;
  const F::eFieldID ids[] = {F::kSourceId, F::kValue};
  if (!s->data.Init(2, ids, nullptr)) std::abort();
  const double base = static_cast<double>(::getpid() % 100000) * 100.0;
  for (int i = 0; i < 7; ++i) {
    const int64_t r = s->data.AddRecord(true);
    const double p[2] = {base + 0.4 * i, 0.3 * (i % 3)};
    const double z = i * 1.5;
    if (!s->data.SetCoordinates(r, p, 0) || !s->data.SetField(r, F::kValue, &z, 0)) std::abort();
  }
  if (!s->data.BuildNodes(nullptr)) std::abort();
  qe_ns::DiffusionKernel2D model;
  Configure(model, s->data);
  if (model.Process(true, kGo, nullptr).Code() != 0 || model.ProcessName(s->name) != 0) std::abort();
  const std::string stem = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(s->name);
  for (int k = 0; k < kTargets; ++k) {
    s->paths[k] = stem + kExtensions[k];
    s->parts[k] = qe_fuzz::ReadStoragePart(s->paths[k]);
  }
  return s;
}

Set& Prepared() {
  static Set* set = Save();
  return *set;
}

void Exercise(Set& set) {
  qe_ns::DiffusionKernel2D model;
  Configure(model, set.data);
  if (model.Process(true, kGo, nullptr).Code() != 0) std::abort();
  const int64_t n = model.GetnCrossValidationPoints();
  share_ns::DataTable<double, 0, 2> table(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted};
  if (!table.Init(6, ids, nullptr)) std::abort();
  for (int64_t i = 0; i < n; ++i) table.AddRecord(true);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateCrossValidationStatus());
  for (int64_t i = 0; i < n; ++i) {
    model.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, i, &table);
  }
  for (int i = 0; i < 40; ++i) {
    double xy[2];
    set.data.GetCoordinates(i % n, xy, 0);
    xy[0] += 0.13 * (i % 5) - 0.3;
    xy[1] += 0.11 * (i % 7) - 0.3;
    int err = 0;
    model.InPointFunc(status.get(), xy, err, false);
  }
  double lo, hi, v;
  model.GetMinMax(&lo, &hi);
  model.GetValue(10, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Set& set = Prepared();
  if (size == 0) return 0;
  const int target = data[0] % kTargets;
  std::vector<uint8_t> part = set.parts[target];
  const auto xorOver = [&]() {
    if (part.empty()) return;
    for (size_t i = 1; i < size; ++i) part[(i - 1) % part.size()] ^= data[i];
  };
  switch (target) {
    case 0:
      part.assign(data + 1, data + size);
      break;
    case 2: {
      const size_t length = size >= 3 ? (data[1] | (size_t{data[2]} << 8)) : 0;
      part.resize(std::min(length, part.size()));
      break;
    }
    default:
      xorOver();
      break;
  }
  // Every run starts from the valid set with one part damaged.
  for (int k = 0; k < kTargets; ++k) {
    if (k == 1 || k == 2) continue;
    qe_fuzz::WriteStoragePart(set.paths[k], k == target || (k == 0 && target < 3) ? part : set.parts[k],
                              kElementSizes[k]);
  }
  Exercise(set);
  return 0;
}
