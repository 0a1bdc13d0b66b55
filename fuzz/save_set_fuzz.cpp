// Loads arbitrary bytes as the whole-state file of a record table's save set,
// beside a valid record part. A load must refuse or succeed cleanly; a table
// that loads must read every record and field and build its digest.
//
// The first input byte picks how the rest is used: 0 as the whole-state data
// itself, 1 as bytes XORed over a valid whole-state file, 2 as the length to
// which a valid one is cut (the first two bytes, little-endian).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_table.h"
#include "qeengine/runtime_services.h"
#include "storage/storage_file_trailer.h"

namespace {

using share_ns::DataTable;
using share_ns::FieldStorageBase;
using Planar = DataTable<double, 1, 2>;
using Id = FieldStorageBase::eFieldID;

struct Setup {
  std::wstring name;
  std::string state_path;
  std::vector<uint8_t> state;  // the valid whole-state data, without trailer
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

void WriteStateFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = data;
  bytes.resize(data.size() + share_ns::kStorageTrailerSize);
  share_ns::EncodeStorageFileTrailer(share_ns::MakeStorageFileTrailer(1, data.size(), 0), bytes.data() + data.size());
  qe_platform::DeleteFile(path);
  const int fd = qe_platform::CreateNewFile(path);
  if (fd < 0) return;
  qe_platform::WriteFileAt(fd, bytes.data(), bytes.size(), 0);
  qe_platform::CloseFile(fd);
}

void RemoveFiles();

const Setup& Prepare() {
  static const Setup setup = [] {
    Setup s;
    s.name = qe_platform::FromUtf8("fuzz-save-set-" + std::to_string(::getpid()));
    s.state_path = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(s.name) + ".ds00";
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
      table.SetField(i, FieldStorageBase::kValue, &v, 1);
      table.SetField<0>(i, &source);
    }
    table.ComputeFieldStats(FieldStorageBase::kValue);
    if (!table.SaveLoadFile(s.name.c_str(), StatusSaver::kSave)) std::abort();
    s.state = ReadData(s.state_path);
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
  qe_platform::DeleteFile(setup.state_path);
  qe_platform::DeleteFile(setup.state_path.substr(0, setup.state_path.size() - 4) + "ds01");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& setup = Prepare();
  if (size == 0) return 0;
  std::vector<uint8_t> state;
  switch (data[0] % 3) {
    case 0:
      state.assign(data + 1, data + size);
      break;
    case 1:
      state = setup.state;
      for (size_t i = 1; i < size; ++i) state[(i - 1) % state.size()] ^= data[i];
      break;
    default: {
      const size_t length = size >= 3 ? (data[1] | (size_t{data[2]} << 8)) : 0;
      state.assign(setup.state.begin(), setup.state.begin() + std::min(length, setup.state.size()));
      break;
    }
  }
  WriteStateFile(setup.state_path, state);
  Planar table;
  if (table.SaveLoadFile(setup.name.c_str(), StatusSaver::kLoad)) {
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
    unsigned char digest[16];
    if (table.QueryMD5(digest, false) != 0) std::abort();
  }
  return 0;
}
