// Loads a planar or geodesic subset division ("qe<digest>-e1" or "-e3")
// from a save set whose files are damaged by the input. A load must refuse
// the set (the division is then built again) or accept one that keeps every
// invariant; the accessors must then read every subset and record without
// failing.
//
// The first input byte picks the division (bit 0) and the file ((byte / 2) %
// 7: the whole state, then the six parts in order) and how the rest is used
// ((byte / 14) % 3): bytes XORed over the file's data, the length to which
// it is cut (next two bytes, little-endian), or the data itself.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/storage_part_files.h"
#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/data_storage_geodesic_construct_subregions.h"
#include "models/ebk/build/subregion_keys.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/runtime_services.h"

namespace {

using Planar = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using Geodesic = DataStorageGeodesicConstructSubregions<qe_ns::DataStorage3DGeodesic, 1, 2>;
using F = share_ns::FieldStorageBase;
// Both constants go into Build and into the key that names the files, so the two uses must stay
// equal or the fixture looks for files under another name.
constexpr uint32_t kSubsetSize = 20;
constexpr double kOverlap = 1.0;

// One file of a saved division as it was before any damage; data excludes the trailer, and
// element_size is needed to write a matching one.
struct Part {
  uint32_t element_size;
  std::string path;
  std::vector<uint8_t> data;
  bool present = false;
};

// The source points of both divisions and their saved files; parts is indexed by bit 0 of the
// input, 0 for planar and 1 for geodesic.
struct Fixture {
  qe_ns::DataStorage2D planar{true};
  qe_ns::DataStorage3DGeodesic geodesic{true};
  std::vector<Part> parts[2];
};

// Declared early because Prepare registers it with atexit while its body calls Prepare.
void RemoveFiles();

// Stores 150 fixed points shifted by salt. The shift changes the digest that goes into the file
// names, so processes with different salts work on different files. The geodesic shift is scaled
// down: salt 2234 moves the third coordinate by only 2.234e-6.
template <class Storage>
void Fill(Storage& storage, int dims, double salt) {
  const F::eFieldID ids[] = {F::kValue, F::kRecordWeight};
  if (!storage.Init(2, ids, nullptr)) std::abort();
  for (int i = 0; i < 150; ++i) {
    const int64_t r = storage.AddRecord(true);
    double p[3] = {std::sin(i * 1.7) * 0.6, std::cos(i * 2.3) * 0.6, std::sin(i * 0.37) * 0.5};
    if (dims == 2) p[0] += salt;
    if (dims == 3) p[2] += salt * 1e-9;
    const double value = (i * 37) % 11, weight = (i * 13) % 3;
    if (r < 0 || !storage.SetCoordinates(r, p, 0) || !storage.SetField(r, F::kValue, &value, 0) ||
        !storage.SetField(r, F::kRecordWeight, &weight, 0))
      std::abort();
  }
  if (!storage.BuildNodes(nullptr)) std::abort();
}

// Takes the undamaged copy of each file. One that does not exist is kept with present false, so
// positions in the list still match the order of kinds.
std::vector<Part> PartsOf(const std::wstring& name, const std::pair<const char*, uint32_t> (&kinds)[7]) {
  const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name) + ".";
  std::vector<Part> parts;
  for (const auto& [extension, element] : kinds) {
    Part p{element, base + extension, {}, false};
    p.data = qe_fuzz::ReadStoragePart(p.path, &p.present);
    parts.push_back(p);
  }
  return parts;
}

// Builds the fixture on the first call and returns the same one afterwards. It is never deleted,
// so the exit handler can still read the paths.
Fixture& Prepare() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    const double salt = 1e3 + double(::getpid() % 10000);
    Fill(f->planar, 2, salt);
    Fill(f->geodesic, 3, salt);
    const volatile int32_t go = 0;
    uint8_t table[16];
    std::wstring name;
    {
      Planar build;
      if (build.Build(&f->planar, kSubsetSize, go, nullptr, kOverlap) != 0) std::abort();
      qe_ns::StreamSaverKeeper keeper;
      if (f->planar.QueryMD5(table, true) != 0) std::abort();
      // The key has to repeat what Build was given: the digest, 150 records, the subset size and
      // the overlap. With any other value every part would be read as absent and no input would
      // damage anything.
      qe_ns::AddPlanarBuildKey(keeper, table, qe_ns::PlanarSubsetCountsOf(150, kSubsetSize, kOverlap));
      if (qe_ns::KeyStateName(name, keeper, L"-e1") != 0) std::abort();
      f->parts[0] = PartsOf(name, {{"ds00", 1}, {"ds22", 32}, {"ds23", 8}, {"ds24", 8}, {"ds25", 64}, {"ds26", 8}, {"ds27", 8}});
    }
    {
      Geodesic build;
      if (build.Build(&f->geodesic, kSubsetSize, go, nullptr, kOverlap) != 0) std::abort();
      qe_ns::StreamSaverKeeper keeper;
      if (f->geodesic.QueryMD5(table, true) != 0) std::abort();
      qe_ns::AddGeodesicBuildKey(keeper, table, qe_ns::GeodesicSubsetCountsOf(150, kSubsetSize, kOverlap));
      if (qe_ns::KeyStateName(name, keeper, L"-e3") != 0) std::abort();
      f->parts[1] = PartsOf(name, {{"ds00", 1}, {"ds30", 40}, {"ds31", 8}, {"ds32", 8}, {"ds33", 64}, {"ds36", 8}, {"ds37", 8}});
    }
    std::atexit(RemoveFiles);
    return f;
  }();
  return *fixture;
}

void RemoveFiles() {
  for (const auto& parts : Prepare().parts)
    for (const Part& p : parts) qe_platform::DeleteFile(p.path);
}

// Reads every subset and record; aborts on a broken invariant.
template <class Division, class Point>
void Walk(const Division& d, int64_t n) {
  const int64_t count = d.SubregionCount();
  if (count < 1) std::abort();
  // Holds exactly one subset, which is why the member count is compared with SubsetSize() before
  // each load.
  std::vector<Point> points(d.SubsetSize());
  for (int64_t i = 0; i < count; ++i) {
    if (d.GetMemberCount(i) != static_cast<int>(d.SubsetSize())) std::abort();
    d.LoadSubregionRecords(points.data(), i);
    for (const Point& p : points)
      if (!std::isfinite(p.value)) std::abort();
  }
  for (int64_t r = 0; r < n; ++r) {
    auto b = d.RecordSubregionsBegin(r);
    auto e = d.RecordSubregionsEnd(r);
    // Each record must belong to exactly one subset. The length is tested first, so an empty range
    // is never dereferenced.
    if (e.position() - b.position() != 1 || *b < 0 || *b >= count) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Fixture& f = Prepare();
  if (size == 0) return 0;
  const int which = input[0] & 1;
  std::vector<Part>& parts = f.parts[which];
  // Halving drops the bit that chose the division. For a first byte of 17, which is 1, 17 / 2 % 7
  // = 1 picks "ds30", and 17 / 14 % 3 = 1 cuts it.
  const size_t target = (input[0] / 2) % parts.size();
  // Every present file is rewritten, not just the target, so damage or a rebuild from an earlier
  // input does not carry over.
  for (size_t k = 0; k < parts.size(); ++k) {
    const Part& p = parts[k];
    if (!p.present) continue;
    std::vector<uint8_t> data = p.data;
    if (k == target) {
      switch ((input[0] / (2 * parts.size())) % 3) {
        case 0:
          // Input longer than the data wraps round: with 4 data bytes, input[1] and input[5] both
          // change data[0]. The empty test also prevents a remainder by zero.
          for (size_t i = 1; i < size && !data.empty(); ++i) data[(i - 1) % data.size()] ^= input[i];
          break;
        case 1: {
          // Bytes 5 and 1 give 5 + 256 = 261. Without both bytes the length is 0, and the minimum
          // below keeps the resize from growing the data.
          const size_t length = size >= 3 ? (input[1] | (size_t{input[2]} << 8)) : 0;
          data.resize(std::min(length, data.size()));
          break;
        }
        default:
          data.assign(input + 1, input + size);
          break;
      }
    }
    // The trailer's element count rounds down: 70 bytes of 32-byte elements are recorded as 2,
    // with 6 bytes left over.
    qe_fuzz::WriteStoragePart(p.path, data, p.element_size);
  }
  const volatile int32_t go = 0;
  if (which == 0) {
    Planar d;
    // The arguments match those in Prepare, so Build derives the name of the files just written.
    // It must return 0 whatever the damage.
    if (d.Build(&f.planar, kSubsetSize, go, nullptr, kOverlap) != 0) std::abort();
    Walk<Planar, SubregionPoint>(d, 150);
  } else {
    Geodesic d;
    if (d.Build(&f.geodesic, kSubsetSize, go, nullptr, kOverlap) != 0) std::abort();
    Walk<Geodesic, GeodesicSubregionPoint>(d, 150);
  }
  return 0;
}
