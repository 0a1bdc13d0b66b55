// Loads arbitrary bytes as the save set of a raster (float, int32 or bool
// cells) beside valid parts. A load must refuse or succeed cleanly; a raster
// that loads must read every cell, sum boxes over it and build its digest.
//
// The first input byte picks the raster (byte % 3) and how the rest is used
// ((byte / 3) % 4): 0 as the whole-state data itself, 1 as bytes XORed over
// a valid whole-state file, 2 as the length to which a valid one is cut (the
// next two bytes, little-endian), 3 as bytes XORed over the cell part.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/raster_storage_2d.h"
#include "qeengine/runtime_services.h"
#include "fuzz/storage_part_files.h"

namespace {

struct Set {
  std::wstring name;
  std::string state_path;
  std::string cells_path;
  std::vector<uint8_t> state;  // valid data, without trailer
  std::vector<uint8_t> cells;
  uint32_t element_size = 0;
};

template <class R, class T>
Set Save(const char* tag, T (*value)(int)) {
  Set s;
  s.name = qe_platform::FromUtf8(std::string("fuzz-raster-") + tag + "-" + std::to_string(::getpid()));
  const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(s.name);
  s.state_path = base + ".ds00";
  s.cells_path = base + ".ds09";
  s.element_size = sizeof(T);
  R raster;
  raster.origin[0] = -3.5;
  raster.origin[1] = 10;
  raster.cellSize[0] = 0.5;
  raster.cellSize[1] = -2;
  raster.cellBox[0][0] = -2;
  raster.cellBox[0][1] = 1;
  raster.cellBox[1][0] = 3;
  raster.cellBox[1][1] = 5;
  if (!raster.InitRaster(true)) std::abort();
  int k = 0;
  for (int32_t y = 1; y < 5; ++y) {
    for (int32_t x = -2; x < 3; ++x) {
      const int32_t cell[2] = {x, y};
      raster.SetValue(cell, value(k++));
    }
  }
  raster.SetInit();
  if (tag[0] == 'f' && raster.BuildMD5(true) != 0) std::abort();  // one set with a kept digest
  if (!raster.SaveLoadFile(s.name.c_str(), StatusSaver::kSave)) std::abort();
  s.state = qe_fuzz::ReadStoragePart(s.state_path);
  s.cells = qe_fuzz::ReadStoragePart(s.cells_path);
  return s;
}

void RemoveFiles();

const std::vector<Set>& Prepare() {
  static const std::vector<Set> sets = [] {
    std::vector<Set> v;
    v.push_back(Save<qe_ns::RasterStorage2D, float>("float", [](int k) { return k % 4 == 0 ? NAN : k * 0.75f - 3; }));
    v.push_back(Save<qe_ns::RasterZonalStorage2D, int32_t>("zones", [](int k) { return k * 7 - 40; }));
    v.push_back(Save<qe_ns::RasterMaskStorage2D, bool>("mask", [](int k) { return k % 3 == 1; }));
    return v;
  }();
  static const bool registered = std::atexit(RemoveFiles) == 0;
  (void)registered;
  return sets;
}

void RemoveFiles() {
  for (const Set& s : Prepare()) {
    qe_platform::DeleteFile(s.state_path);
    qe_platform::DeleteFile(s.cells_path);
  }
}

template <class R, class T>
void Exercise(const Set& set, T outside) {
  R raster;
  if (!raster.SaveLoadFile(set.name.c_str(), StatusSaver::kLoad)) return;
  const auto* converter = raster.GetIndexConverter();
  // A loaded box is never larger than the stored cells.
  if (converter->GetIndexCount() > raster.size()) std::abort();
  double total = 0;
  for (int32_t y = raster.cellBox[0][1]; y < raster.cellBox[1][1]; ++y) {
    for (int32_t x = raster.cellBox[0][0]; x < raster.cellBox[1][0]; ++x) {
      const int32_t cell[2] = {x, y};
      total += static_cast<double>(raster.GetValue(cell, outside));
      const double point[2] = {raster.origin[0] + (x + 0.5) * raster.cellSize[0],
                               raster.origin[1] + (y + 0.5) * raster.cellSize[1]};
      total += static_cast<double>(raster.GetValue(point, outside));
    }
  }
  const double corners[][4] = {{-1e300, -1e300, 1e300, 1e300}, {0, 0, 1, 1}, {-3, 2, 4, 9}, {NAN, 0, 1, 1}};
  for (const auto& c : corners) {
    const double box[2][2] = {{c[0], c[1]}, {c[2], c[3]}};
    total += raster.CalculateSum(box);
  }
  unsigned char digest[16];
  if (raster.QueryMD5(digest, false) != 0) std::abort();
  (void)total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Set>& sets = Prepare();
  if (size == 0) return 0;
  const Set& set = sets[data[0] % 3];
  std::vector<uint8_t> state = set.state;
  std::vector<uint8_t> cells = set.cells;
  switch ((data[0] / 3) % 4) {
    case 0:
      state.assign(data + 1, data + size);
      break;
    case 1:
      for (size_t i = 1; i < size; ++i) state[(i - 1) % state.size()] ^= data[i];
      break;
    case 2: {
      const size_t length = size >= 3 ? (data[1] | (size_t{data[2]} << 8)) : 0;
      state.resize(std::min(length, state.size()));
      break;
    }
    default:
      for (size_t i = 1; i < size; ++i) cells[(i - 1) % cells.size()] ^= data[i];
      break;
  }
  qe_fuzz::WriteStoragePart(set.state_path, state, 1);
  qe_fuzz::WriteStoragePart(set.cells_path, cells, set.element_size);
  switch (data[0] % 3) {
    case 0:
      Exercise<qe_ns::RasterStorage2D, float>(set, -1.0f);
      break;
    case 1:
      Exercise<qe_ns::RasterZonalStorage2D, int32_t>(set, -1);
      break;
    default:
      Exercise<qe_ns::RasterMaskStorage2D, bool>(set, true);
      break;
  }
  return 0;
}
