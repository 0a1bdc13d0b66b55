// Loads arbitrary bytes as the save set of a lattice-data storage beside
// valid parts. A load must refuse or succeed cleanly; a storage that loads
// must answer point and disc queries over its whole range, read every
// record's coordinates and build its digest.
//
// A refused load leaves either nothing or a storage whose maps passed their
// checks (the refusal came later), which must answer as safely.
//
// The first input byte picks how the rest is used (byte % 5): 0 as the
// whole-state data itself, 1 as bytes XORed over a valid whole-state file, 2
// as the length to which a valid one is cut (the next two bytes,
// little-endian), 3 as bytes XORed over the cell map ("ds04"), 4 over the
// record map ("ds05").
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/storage_part_files.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "storage/data_raster_storage.h"

namespace {

using share_ns::DataRasterStorage;
using Id = share_ns::FieldStorageBase::eFieldID;

struct Set {
  std::wstring name;
  std::string paths[4];  // ds00, ds01, ds04, ds05
  std::vector<uint8_t> parts[4];
};

constexpr const char* kExtensions[4] = {".ds00", ".ds01", ".ds04", ".ds05"};
constexpr uint32_t kElementSizes[4] = {1, 1, 8, 8};

Set Save() {
  Set s;
  s.name = qe_platform::FromUtf8("fuzz-data-raster-" + std::to_string(::getpid()));
  const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(s.name);
  for (int k = 0; k < 4; ++k) s.paths[k] = base + kExtensions[k];
  DataRasterStorage storage;
  storage.origin[0] = -7;
  storage.origin[1] = 30;
  storage.cellSize[0] = 3;
  storage.cellSize[1] = 2;
  const int32_t range[4] = {-2, 1, 4, 5};
  std::memcpy(storage.cellRange, range, sizeof(range));
  const int32_t box[4] = {-13, 32, 2, 38};
  std::memcpy(storage.box, box, sizeof(box));
  const Id ids[2] = {static_cast<Id>(17), static_cast<Id>(24)};
  if (!storage.Init(2, ids, nullptr) || !storage.InitIndexStores()) std::abort();
  for (int32_t y = range[1]; y < range[3]; ++y) {
    for (int32_t x = range[0]; x < range[2]; ++x) {
      const int64_t r = storage.AddRecord(true);
      const double value = 0.25 * static_cast<double>(r);
      const int64_t id = 500 + r;
      if (r < 0 || !storage.SetField(r, ids[0], &value) || !storage.SetField(r, ids[1], &id)) std::abort();
      const int32_t cell[2] = {x, y};
      storage.SetCellRecord(cell, r);
    }
  }
  if (storage.BuildMD5() != 0 || !storage.SaveLoadFile(s.name.c_str(), StatusSaver::kSave)) std::abort();
  for (int k = 0; k < 4; ++k) s.parts[k] = qe_fuzz::ReadStoragePart(s.paths[k]);
  return s;
}

void RemoveFiles();

const Set& Prepare() {
  static const Set set = Save();
  static const bool registered = std::atexit(RemoveFiles) == 0;
  (void)registered;
  return set;
}

void RemoveFiles() {
  for (const std::string& path : Prepare().paths) qe_platform::DeleteFile(path);
}

void Exercise(const Set& set) {
  DataRasterStorage storage;
  // A load refused after the storage's own part was read (the whole-state
  // file's end) may leave a checked storage behind: it is queried as well.
  const bool loaded = storage.SaveLoadFile(set.name.c_str(), StatusSaver::kLoad);
  if (!loaded && storage.GetnRecords() == 0) return;
  const int64_t n = storage.GetnRecords();
  for (int64_t r = 0; r < n; ++r) {
    int32_t point[2];
    if (!storage.GetCoordinates(r, point)) std::abort();
  }
  DataRasterStorage::RecordPos pos;
  const int64_t cap = 64;
  for (int32_t y = storage.cellRange[1]; y < storage.cellRange[3] && y < storage.cellRange[1] + cap; ++y) {
    for (int32_t x = storage.cellRange[0]; x < storage.cellRange[2] && x < storage.cellRange[0] + cap; ++x) {
      // A loaded grid's nodes all have int32 coordinates.
      const int64_t nx = storage.origin[0] + int64_t{storage.cellSize[0]} * x;
      const int64_t ny = storage.origin[1] + int64_t{storage.cellSize[1]} * y;
      if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) std::abort();
      const int32_t node[2] = {static_cast<int32_t>(nx), static_cast<int32_t>(ny)};
      storage.InitQuery(pos, -1, false, node);
      for (int guard = 0; guard < 4 && storage.NextRecord(pos, nullptr, nullptr) >= 0; ++guard) {
      }
    }
  }
  const double centres[][2] = {{0, 34}, {-1e300, 1e300}, {NAN, 0}};
  for (const auto& c : centres) {
    for (double a : {1.0, 5.0, 1e6}) {
      storage.InitQuery(pos, 3, true, c, a, 1.0, false, 0, false);
      double distance;
      double offsets[2];
      int64_t count = 0;
      while (storage.NextRecord(pos, &distance, offsets) >= 0) {
        if (++count > n) std::abort();  // one record per cell
      }
    }
  }
  if (storage.BuildMD5() != 0 && loaded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Set& set = Prepare();
  if (size == 0) return 0;
  std::vector<uint8_t> parts[4];
  for (int k = 0; k < 4; ++k) parts[k] = set.parts[k];
  const auto xorOver = [&](std::vector<uint8_t>& target) {
    if (target.empty()) return;
    for (size_t i = 1; i < size; ++i) target[(i - 1) % target.size()] ^= data[i];
  };
  switch (data[0] % 5) {
    case 0:
      parts[0].assign(data + 1, data + size);
      break;
    case 1:
      xorOver(parts[0]);
      break;
    case 2: {
      const size_t length = size >= 3 ? (data[1] | (size_t{data[2]} << 8)) : 0;
      parts[0].resize(std::min(length, parts[0].size()));
      break;
    }
    case 3:
      xorOver(parts[2]);
      break;
    default:
      xorOver(parts[3]);
      break;
  }
  for (int k = 0; k < 4; ++k) qe_fuzz::WriteStoragePart(set.paths[k], parts[k], kElementSizes[k]);
  Exercise(set);
  return 0;
}
