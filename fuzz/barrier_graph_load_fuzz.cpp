// Restores a barrier graph ("qe<digest>-s2") from a save set whose files are
// damaged by the input. A restore must refuse the set or accept one that
// keeps every invariant; the finder then rebuilds or uses it, and queries on
// it must not fail.
//
// The first input byte picks the file (byte % 7: the whole state, "ds13" to
// "ds17", the vertex point records "ds01") and how the rest is used
// ((byte / 7) % 3): bytes XORed over the file's data, the length to which it
// is cut (next two bytes, little-endian), or the data itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/neighbors_shortest_path_int.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "fuzz/storage_part_files.h"

namespace {

struct Part {
  const char* extension;
  uint32_t element_size;
  std::string path;
  std::vector<uint8_t> data;
  bool present = false;
};

struct Fixture {
  qe_ns::DataStorage2D data;
  qe_ns::FeatureStorage2D barriers;
  std::vector<Part> parts;
};

void AddRecord(qe_ns::DataStorage2D& data, double x, double y) {
  const int64_t r = data.AddRecord(true);
  const double p[2] = {x, y};
  if (r < 0 || !data.SetCoordinates(r, p, 0)) std::abort();
}

void AddSegment(qe_ns::FeatureStorage2D& barriers, double x0, double y0, double x1, double y1) {
  const int64_t r = barriers.AddRecord(true);
  const double a[2] = {x0, y0}, b[2] = {x1, y1};
  if (r < 0 || !barriers.SetCoordinates(r, a, 0) || !barriers.SetCoordinates(r, b, 1)) std::abort();
}

void RemoveFiles();

Fixture& Prepare() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    const double salt = 1e6 + double(::getpid() % 10000) * 100.0;
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::eFieldID(1)};
    if (!f->data.Init(1, ids, nullptr) || !f->barriers.Init(0, nullptr, nullptr)) std::abort();
    for (int i = 0; i < 40; ++i) AddRecord(f->data, salt + (i * 7) % 23, (i * 11) % 19);
    AddSegment(f->barriers, salt + 5, 0, salt + 5, 12);
    AddSegment(f->barriers, salt + 5, 12, salt + 14, 12);
    AddSegment(f->barriers, salt + 16, 3, salt + 20, 9);
    AddSegment(f->barriers, salt + 10, 4, salt + 12, 4);
    if (!f->barriers.BuildNodes(nullptr)) std::abort();
    std::wstring name;
    {
      qe_ns::NeighborsShortestPathInt builder;
      builder.SetSourceStorages(&f->data, &f->barriers);
      const volatile int32_t go = 0;
      if (builder.Build_(go, nullptr, 0.25, 8.0) != 0 || builder.CacheName(name) != 0) std::abort();
    }
    const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name) + ".";
    const std::pair<const char*, uint32_t> kinds[] = {{"ds00", 1},  {"ds13", 28}, {"ds14", 8}, {"ds15", 16},
                                                      {"ds16", 8}, {"ds17", 16}, {"ds01", 1}};
    for (const auto& [extension, element] : kinds) {
      Part p{extension, element, base + extension, {}, false};
      p.data = qe_fuzz::ReadStoragePart(p.path, &p.present);
      f->parts.push_back(p);
    }
    std::atexit(RemoveFiles);
    return f;
  }();
  return *fixture;
}

void RemoveFiles() {
  for (const Part& p : Prepare().parts) qe_platform::DeleteFile(p.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Fixture& f = Prepare();
  if (size == 0) return 0;
  const size_t target = input[0] % f.parts.size();
  for (size_t k = 0; k < f.parts.size(); ++k) {
    const Part& p = f.parts[k];
    if (!p.present) continue;
    std::vector<uint8_t> data = p.data;
    if (k == target) {
      switch ((input[0] / f.parts.size()) % 3) {
        case 0:
          for (size_t i = 1; i < size && !data.empty(); ++i) data[(i - 1) % data.size()] ^= input[i];
          break;
        case 1: {
          const size_t length = size >= 3 ? (input[1] | (size_t{input[2]} << 8)) : 0;
          data.resize(std::min(length, data.size()));
          break;
        }
        default:
          data.assign(input + 1, input + size);
          break;
      }
    }
    qe_fuzz::WriteStoragePart(p.path, data, p.element_size);
  }
  qe_ns::NeighborsShortestPathInt finder;
  finder.SetSourceStorages(&f.data, &f.barriers);
  const volatile int32_t go = 0;
  if (finder.Build_(go, nullptr, 0.25, 8.0) != 0) return 0;
  if (!finder.Graph().Valid(f.data.GetnRecords())) std::abort();
  double total = 0;
  for (int q = 0; q < 8; ++q) {
    const double point[2] = {1e6 + double(::getpid() % 10000) * 100.0 + q * 3, double(q * 2)};
    if (finder.FindNeighbors(nullptr, point, q, q % 2 == 0, nullptr) != 0) std::abort();
    finder.SetAtStart(nullptr);
    double d;
    while (finder.NextNeighbour(nullptr, &d, nullptr, nullptr) >= 0) total += d;
  }
  (void)total;
  return 0;
}
