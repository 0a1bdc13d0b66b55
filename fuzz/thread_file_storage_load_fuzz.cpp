// Loads a spill store ("ThreadFileStorage") from a save set whose files are
// damaged by the input. A load must refuse the set or accept one whose every
// index record fits its data file; reading every key then gives 0 with the
// record's bytes, or a refusal, never a crash or a read outside a file.
//
// The first input byte picks the file (byte % 4: the whole state, the index
// "ds34", the data parts "ds35-0" and "ds35-1") and how the rest is used
// ((byte / 4) % 3): bytes XORed over the file's data, the length to which it
// is cut (next two bytes, little-endian), or the data itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/storage_part_files.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"

namespace {

constexpr int64_t kKeys = 24;

struct Part {
  uint32_t element_size;
  std::string path;
  std::vector<uint8_t> data;
  bool present = false;
};

struct Fixture {
  std::wstring name;
  std::vector<Part> parts;
};

void RemoveFiles();

Fixture& Prepare() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    f->name = L"qe-tfs-fuzz-" + std::to_wstring(::getpid());
    qe_ns::ThreadFileStorage store;
    if (store.Init(kKeys) != 0) std::abort();
    for (int64_t key = 0; key < kKeys; key += 2) {
      std::vector<uint8_t> bytes(1 + key % 5, static_cast<uint8_t>(key));
      if (store.WriteRecord(key, static_cast<uint32_t>(bytes.size()), bytes.data(), key % 4 == 0 ? 3 : 17) != 0)
        std::abort();
    }
    if (store.WriteRecord(1, 0, nullptr, 9) != 0) std::abort();
    if (!store.SaveLoadFile(f->name.c_str(), StatusSaver::kSave)) std::abort();
    const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(f->name) + ".";
    const std::pair<const char*, uint32_t> kinds[] = {{"ds00", 1}, {"ds34", 16}, {"ds35-0", 1}, {"ds35-1", 1}};
    for (const auto& [extension, element] : kinds) {
      Part p{element, base + extension, {}, false};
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
  qe_ns::ThreadFileStorage store;
  if (!store.SaveLoadFile(f.name.c_str(), StatusSaver::kLoad)) return 0;
  qe_ns::ThreadFileStorage::Scratch scratch;
  for (int64_t key = 0; key < store.KeyCount(); ++key) {
    if (store.ReadRecord(key, scratch) != 0) std::abort();  // a validated index always reads
    if (store.HasRecord(key) == scratch.empty()) std::abort();
  }
  return 0;
}
