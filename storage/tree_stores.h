// The stores behind a point storage's tree (nodes, coincident runs): made
// in the table's memory mode, cloned for a copied storage, and written to
// or read from a save set as storage files.
//
// Shared by the planar and the geodesic storages, whose trees differ only
// in their node type.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "qeengine/file_storage2.h"
#include "storage/page_based_array.h"
#include "storage/status_saver_fields.h"

namespace qe_ns::tree_stores {

// In-memory stores use pages of 2^20 bytes.
template <class E>
constexpr uint32_t kPageElements = (1u << 20) / sizeof(E) - 1;

template <class E>
using MemoryStore = page_based_array<E, kPageElements<E>>;
template <class E>
using FileStore = share_ns::FileStorage2<E, int64_t, 1>;
template <class E>
using Store = share_ns::AbstractStorage<E, int64_t>;

// A new empty store in the table's memory mode; null when it cannot be made.
template <class E>
std::shared_ptr<Store<E>> NewStore(bool memory) {
  if (memory) return std::make_shared<MemoryStore<E>>();
  auto file = std::make_shared<FileStore<E>>();
  if (!file->InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return nullptr;
  return file;
}

// A store of its own holding the same elements (null for null); throws the
// integer 1 when it cannot be made.
template <class E>
std::shared_ptr<Store<E>> CloneStore(const std::shared_ptr<Store<E>>& store) {
  if (store == nullptr) return nullptr;
  if (const auto* file = dynamic_cast<const FileStore<E>*>(store.get())) return std::make_shared<FileStore<E>>(*file);
  if (const auto* pages = dynamic_cast<const MemoryStore<E>*>(store.get())) {
    return std::make_shared<MemoryStore<E>>(*pages);
  }
  throw 1;
}

// The node store as part nodePart, a presence byte and, when present, the
// run store as part runPart. On load, fresh file stores are made for what
// the save set holds. False when a store is not file-backed or a part
// cannot be written or read.
template <class Node>
bool RegisterTreeStores(share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset, const wchar_t* name,
                        const wchar_t* nodePart, const wchar_t* runPart, StatusSaver::Operation op,
                        std::shared_ptr<Store<Node>>& nodes, std::shared_ptr<Store<share_ns::CoincidentRun>>& runs) {
  using namespace StatusSaver;
  using share_ns::CoincidentRun;
  if (op == kLoad) {
    nodes = std::make_shared<FileStore<Node>>();
    runs.reset();
  }
  auto* node_file = dynamic_cast<FileStore<Node>*>(nodes.get());
  if (node_file == nullptr || !RegisterStorageFile(file, offset, *node_file, name, nodePart, op)) return false;
  bool present = runs != nullptr;
  if (!RegisterBool(file, offset, present, op)) return false;
  if (!present) return true;
  if (op == kLoad) runs = std::make_shared<FileStore<CoincidentRun>>();
  auto* run_file = dynamic_cast<FileStore<CoincidentRun>*>(runs.get());
  return run_file != nullptr && RegisterStorageFile(file, offset, *run_file, name, runPart, op);
}

}  // namespace qe_ns::tree_stores
