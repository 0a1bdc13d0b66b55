// Loads damaged save sets of a record table and of a planar point storage. A
// load must refuse or succeed cleanly, and what loads must be what the set
// describes: a table answers the digest of the records it holds, and a
// point storage's circle queries find exactly the records a scan finds.
//
// The first input byte picks the damage, the rest gives it:
//   0 the table's whole-state data replaced by the bytes,
//   1 the bytes XORed over the table's whole-state data,
//   2 the table's whole-state data cut to a length (two bytes, little-endian),
//   3 the bytes XORed over the table's records ("ds01"),
//   4 the bytes XORed over the point storage's nodes ("ds02"),
//   5 the bytes XORed over the point storage's records ("ds01"),
//   6 the bytes XORed over the point storage's runs ("ds03").
// Every part is written back clean before the next input.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_table.h"
#include "qeengine/runtime_services.h"
#include "storage/storage_file_trailer.h"

namespace {

using share_ns::DataTable;
using share_ns::FieldStorageBase;
using Planar = DataTable<double, 1, 2>;
using Id = FieldStorageBase::eFieldID;

// One part file of a saved set and its clean element data.
struct Part {
  std::string path;
  uint32_t element_size;
  std::vector<uint8_t> data;
};

struct SavedSet {
  std::wstring name;
  Part state;    // "ds00"
  Part records;  // "ds01"
  Part nodes;    // "ds02", point storage only
  Part runs;     // "ds03", point storage only
};

struct Setup {
  SavedSet table;
  SavedSet points;
};

std::vector<uint8_t> ReadData(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = qe_platform::OpenFileForReading(path);
  if (fd < 0) return bytes;
  const auto size = qe_platform::FileSize(fd);
  if (size && *size >= share_ns::kStorageTrailerSize) {
    bytes.resize(*size - share_ns::kStorageTrailerSize);
    qe_platform::ReadFileAt(fd, bytes.data(), bytes.size(), 0);
  }
  qe_platform::CloseFile(fd);
  return bytes;
}

void WritePart(const Part& part, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = data;
  bytes.resize(data.size() + share_ns::kStorageTrailerSize);
  share_ns::EncodeStorageFileTrailer(share_ns::MakeStorageFileTrailer(part.element_size, data.size() / part.element_size, 0),
                                     bytes.data() + data.size());
  qe_platform::DeleteFile(part.path);
  const int fd = qe_platform::CreateNewFile(part.path);
  if (fd < 0) return;
  qe_platform::WriteFileAt(fd, bytes.data(), bytes.size(), 0);
  qe_platform::CloseFile(fd);
}

Part MakePart(const std::wstring& name, const char* extension, uint32_t element_size) {
  Part part;
  part.path = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name) + "." + extension;
  part.element_size = element_size;
  part.data = ReadData(part.path);
  return part;
}

void RemoveFiles();

const Setup& Prepare() {
  static const Setup setup = [] {
    Setup s;
    const std::string pid = std::to_string(::getpid());
    {
      s.table.name = qe_platform::FromUtf8("fuzz-save-set-" + pid);
      Planar table;
      const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kSourceId};
      const unsigned counts[] = {2, 1};
      if (!table.Init(2, ids, counts)) std::abort();
      for (int i = 0; i < 12; ++i) {
        table.AddRecord(true);
        const double xy[2] = {i * 1.0, i * 2.0};
        const double v = i * 0.25;
        const int32_t source = i;
        table.SetCoordinates(i, xy, 0);
        table.SetField(i, FieldStorageBase::kValue, &v, 0);
        table.SetField(i, FieldStorageBase::kValue, &v, 1);
        table.SetField<0>(i, &source);
      }
      table.ComputeFieldStats(FieldStorageBase::kValue);
      if (!table.SaveLoadFile(s.table.name.c_str(), StatusSaver::kSave)) std::abort();
      s.table.state = MakePart(s.table.name, "ds00", 1);
      s.table.records = MakePart(s.table.name, "ds01", 1);
    }
    {
      s.points.name = qe_platform::FromUtf8("fuzz-save-set-points-" + pid);
      qe_ns::DataStorage2D storage;
      const Id ids[] = {FieldStorageBase::kValue};
      if (!storage.Init(1, ids, nullptr)) std::abort();
      for (int i = 0; i < 70; ++i) {
        storage.AddRecord(true);
        // Every fifth point repeats one place, so that the set has a
        // coincident run.
        const double xy[2] = {i % 5 == 0 ? 1.0 : (i * 37) % 23, i % 5 == 0 ? 2.0 : (i * 11) % 17 * 0.5};
        const double v = std::sin(i * 1.0);
        storage.SetCoordinates(i, xy, 0);
        storage.SetField<1>(i, &v);
      }
      storage.ComputeFieldStats(FieldStorageBase::kValue);
      if (!storage.BuildNodes(nullptr) || storage.GetnCoincident() == 0) std::abort();
      if (!storage.SaveLoadFile(s.points.name.c_str(), StatusSaver::kSave)) std::abort();
      s.points.state = MakePart(s.points.name, "ds00", 1);
      s.points.records = MakePart(s.points.name, "ds01", 1);
      s.points.nodes = MakePart(s.points.name, "ds02", sizeof(share_ns::DataStorageNode<double, 1, 2>));
      s.points.runs = MakePart(s.points.name, "ds03", sizeof(share_ns::CoincidentRun));
    }
    return s;
  }();
  // Registered once the setup exists, so that it runs before the setup is
  // destroyed.
  static const bool registered = std::atexit(RemoveFiles) == 0;
  (void)registered;
  return setup;
}

void RemoveFiles() {
  const Setup& setup = Prepare();
  for (const SavedSet* set : {&setup.table, &setup.points}) {
    for (const Part* part : {&set->state, &set->records, &set->nodes, &set->runs}) {
      if (!part->path.empty()) qe_platform::DeleteFile(part->path);
    }
  }
}

std::vector<uint8_t> Xored(const std::vector<uint8_t>& clean, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes = clean;
  if (bytes.empty()) return bytes;
  for (size_t i = 0; i < size; ++i) bytes[i % bytes.size()] ^= data[i];
  return bytes;
}

// The digest of the table's records in a fresh table of the same layout: the
// fields declared in the order of their offsets (a field without values
// before the one at its offset).
void CheckTableDigest(const Planar& table) {
  struct Field {
    int32_t offset;
    unsigned count;
    Id id;
  };
  std::vector<Field> fields;
  for (int id = 0; id < static_cast<int>(FieldStorageBase::kFieldCount); ++id) {
    const Id field = static_cast<Id>(id);
    if (table.IsField(field)) fields.push_back({table.GetFieldOffset(field), table.GetFieldnValues(field), field});
  }
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.count < b.count;
  });
  std::vector<Id> ids;
  std::vector<unsigned> counts;
  for (const Field& f : fields) {
    ids.push_back(f.id);
    counts.push_back(f.count);
  }
  Planar fresh(true);
  if (!fresh.Init(static_cast<unsigned>(ids.size()), ids.data(), counts.data()) ||
      fresh.GetnRecordSize() != table.GetnRecordSize() || !fresh.SetnRecords(table.GetnRecords(), false)) {
    std::abort();
  }
  std::vector<char> record(table.GetnRecordSize());
  for (int64_t i = 0; i < table.GetnRecords(); ++i) {
    if (!table.GetRecord(i, record.data()) || !fresh.SetRecord(i, record.data())) std::abort();
  }
  unsigned char held[16], stored[16];
  if (fresh.QueryMD5(held, true) != 0 || table.QueryMD5(stored, false) != 0) std::abort();
  if (table.IsMD5Valid() && std::memcmp(held, stored, 16) != 0) std::abort();
}

void LoadTable(const Setup& setup) {
  Planar table;
  if (!table.SaveLoadFile(setup.table.name.c_str(), StatusSaver::kLoad)) return;
  share_ns::DataTableStatus cursor;
  table.InitStatus(cursor);
  std::vector<char> record(table.GetnRecordSize() + 1);
  for (int64_t i = 0; i < table.GetnRecords(); ++i) {
    if (!table.GetRecord(i, record.data(), cursor) || !table.GetRecord(i, record.data())) std::abort();
  }
  cursor.ReleaseFrame();
  for (int s = 0; s < table.GetnSequentialFields(); ++s) {
    const Id id = table.GetSequentialFieldID(static_cast<unsigned>(s));
    unsigned char low[8], high[8];
    if (!table.QueryMinMax(id, low, high, table.GetSequentialFieldValue(static_cast<unsigned>(s)))) std::abort();
    table.ComputeFieldStats(id);
  }
  CheckTableDigest(table);
}

// Circle queries against a scan of the loaded records; records within a
// hair of the circle may go either way.
void LoadPoints(const Setup& setup) {
  qe_ns::DataStorage2D storage;
  if (!storage.SaveLoadFile(setup.points.name.c_str(), StatusSaver::kLoad)) return;
  const int64_t n = storage.GetnRecords();
  std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    double xy[2];
    if (!storage.GetCoordinates(i, xy, 0)) std::abort();
    xs[static_cast<size_t>(i)] = xy[0];
    ys[static_cast<size_t>(i)] = xy[1];
  }
  qe_ns::DataStorage2D::RecordPos pos;
  for (int q = 0; q < 6; ++q) {
    const double centre[2] = {q * 4.0, 8.0 - q};
    const double limit = 4.0 + 9.0 * q;
    storage.InitQuery(pos, -1, false, centre, 1.0, limit, q % 2 == 0, 0, false);
    std::vector<bool> found(static_cast<size_t>(n), false);
    for (int64_t r; (r = storage.NextRecord(pos, nullptr, nullptr)) != -1;) {
      if (r < 0 || r >= n || found[static_cast<size_t>(r)]) std::abort();
      found[static_cast<size_t>(r)] = true;
    }
    for (int64_t i = 0; i < n; ++i) {
      const double dx = xs[static_cast<size_t>(i)] - centre[0];
      const double dy = ys[static_cast<size_t>(i)] - centre[1];
      const double d2 = dx * dx + dy * dy;
      if (!std::isfinite(d2) || std::fabs(d2 - limit) <= 1e-9 * limit) continue;
      if (found[static_cast<size_t>(i)] != (d2 < limit)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& setup = Prepare();
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  const int mode = data[0] % 7;
  const SavedSet& set = mode <= 3 ? setup.table : setup.points;
  std::vector<uint8_t> state = set.state.data;
  std::vector<uint8_t> records = set.records.data;
  std::vector<uint8_t> nodes = set.nodes.data;
  std::vector<uint8_t> runs = set.runs.data;
  switch (mode) {
    case 0:
      state.assign(rest, rest + rest_size);
      break;
    case 1:
      state = Xored(state, rest, rest_size);
      break;
    case 2: {
      const size_t length = rest_size >= 2 ? (rest[0] | (size_t{rest[1]} << 8)) : 0;
      state.resize(std::min(length, state.size()));
      break;
    }
    case 3:
    case 5:
      records = Xored(records, rest, rest_size);
      break;
    case 4:
      nodes = Xored(nodes, rest, rest_size);
      break;
    default:
      runs = Xored(runs, rest, rest_size);
      break;
  }
  WritePart(set.state, state);
  WritePart(set.records, records);
  if (mode <= 3) {
    LoadTable(setup);
  } else {
    WritePart(set.nodes, nodes);
    WritePart(set.runs, runs);
    LoadPoints(setup);
  }
  return 0;
}
