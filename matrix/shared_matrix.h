// Matrix values shared by reference count, and their one-pointer handle.
//
// A value lives in a node that belongs to one context slot: it carries a
// 64-bit identity from that slot's counter ((slot id << 56) + n, never
// reused in the process), its numbers in an aligned container, and the list
// of cache entries computed from it (its dependants). When the last handle
// goes, the node first erases its dependants, most recently linked first,
// then frees its storage; results held elsewhere stay valid. Cache entries
// never hold references to their operands, so identities, not values, make
// their keys.
//
// The payload of a node is fixed by the operation that created it: a matrix
// (AlignedMatrix<T>), a vector (AlignedVector<T>) or a packed symmetric matrix
// (PackedSymmetricMatrix<T>), with T float, double or int32_t. Typed access
// checks the kind and throws std::logic_error on a mismatch or an empty
// handle, a programming fault.
//
// Reference counts are plain counters: a node and every handle to it are used
// only by the thread that holds the node's slot.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/list_link.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

enum class NodeKind : uint8_t {
  kMatrixFloat,
  kMatrixDouble,
  kMatrixInt32,
  kVectorFloat,
  kVectorDouble,
  kVectorInt32,
  kPackedFloat,
  kPackedDouble,
  kPackedInt32,
  kChainFloat,
  kChainDouble,
};

template <class Payload>
struct NodeKindOf;
template <>
struct NodeKindOf<AlignedMatrix<float>> { static constexpr NodeKind kKind = NodeKind::kMatrixFloat; };
template <>
struct NodeKindOf<AlignedMatrix<double>> { static constexpr NodeKind kKind = NodeKind::kMatrixDouble; };
template <>
struct NodeKindOf<AlignedMatrix<int32_t>> { static constexpr NodeKind kKind = NodeKind::kMatrixInt32; };
template <>
struct NodeKindOf<AlignedVector<float>> { static constexpr NodeKind kKind = NodeKind::kVectorFloat; };
template <>
struct NodeKindOf<AlignedVector<double>> { static constexpr NodeKind kKind = NodeKind::kVectorDouble; };
template <>
struct NodeKindOf<AlignedVector<int32_t>> { static constexpr NodeKind kKind = NodeKind::kVectorInt32; };
template <>
struct NodeKindOf<PackedSymmetricMatrix<float>> { static constexpr NodeKind kKind = NodeKind::kPackedFloat; };
template <>
struct NodeKindOf<PackedSymmetricMatrix<double>> { static constexpr NodeKind kKind = NodeKind::kPackedDouble; };
template <>
struct NodeKindOf<PackedSymmetricMatrix<int32_t>> { static constexpr NodeKind kKind = NodeKind::kPackedInt32; };

// The header every node kind shares.
class SharedNode {
 public:
  SharedNode(const SharedNode&) = delete;
  SharedNode& operator=(const SharedNode&) = delete;

  uint32_t RefCount() const { return refcount_; }
  NodeKind Kind() const { return kind_; }
  ContextSlot& Slot() const { return *slot_; }
  uint64_t Id() const { return id_; }
  // Where cache entries computed from this value hang.
  ListHead& Dependants() { return dependants_; }
  // The number of links in the dependants list (one per operand position).
  uint32_t DependantCount() const;

 protected:
  SharedNode(NodeKind kind, ContextSlot& slot) : kind_(kind), slot_(&slot), id_(slot.NextId()) {}
  virtual ~SharedNode() = default;

 private:
  friend class SharedMatrix;

  void AddReference() { ++refcount_; }
  // Drops one reference; at zero erases the dependants, then frees the node.
  void Release();

  uint32_t refcount_ = 1;
  NodeKind kind_;
  ContextSlot* slot_;
  uint64_t id_;
  ListHead dependants_;
};

template <class Payload>
class PayloadNode final : public SharedNode {
 public:
  explicit PayloadNode(ContextSlot& slot) : SharedNode(NodeKindOf<Payload>::kKind, slot) {}
  Payload payload;
};

// A handle: one pointer to a node, or empty. Copies share the node (one more
// reference); the destructor drops the reference.
class SharedMatrix {
 public:
  SharedMatrix() = default;
  SharedMatrix(const SharedMatrix& other) : node_(other.node_) {
    if (node_ != nullptr) node_->AddReference();
  }
  SharedMatrix(SharedMatrix&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  // The source gains its reference before the old node is released, so
  // assigning a handle to itself (or to a handle of the same node) is safe.
  SharedMatrix& operator=(const SharedMatrix& other) {
    if (other.node_ != nullptr) other.node_->AddReference();
    SharedNode* old = std::exchange(node_, other.node_);
    if (old != nullptr) old->Release();
    return *this;
  }
  SharedMatrix& operator=(SharedMatrix&& other) noexcept {
    SharedNode* old = std::exchange(node_, std::exchange(other.node_, nullptr));
    if (old != nullptr) old->Release();
    return *this;
  }
  ~SharedMatrix() { Reset(); }

  // Releases the node held (if any), then makes a new node in the slot:
  // reference count 1, the slot's next identity, an empty payload, no
  // dependants. On failure throws BadAllocation, the handle left empty.
  template <class T>
  void CreateMatrixNode(ContextSlot& slot) { Create<AlignedMatrix<T>>(slot); }
  template <class T>
  void CreateVectorNode(ContextSlot& slot) { Create<AlignedVector<T>>(slot); }
  template <class T>
  void CreatePackedNode(ContextSlot& slot) { Create<PackedSymmetricMatrix<T>>(slot); }
  // The same for any payload with a NodeKindOf (values of other engine
  // types, such as reflection chains, live in nodes too).
  template <class Payload>
  void CreateNode(ContextSlot& slot) { Create<Payload>(slot); }

  // Releases the node held, if any; the handle becomes empty.
  void Reset() {
    if (SharedNode* old = std::exchange(node_, nullptr)) old->Release();
  }

  bool Empty() const { return node_ == nullptr; }
  SharedNode* Node() const { return node_; }
  uint64_t Id() const { return Checked()->Id(); }
  ContextSlot& Slot() const { return Checked()->Slot(); }

  // The payload; throws std::logic_error when the handle is empty or its node
  // holds another kind.
  template <class Payload>
  Payload& Get() const {
    SharedNode* node = Checked();
    if (node->Kind() != NodeKindOf<Payload>::kKind) throw std::logic_error("matrix value of another kind");
    return static_cast<PayloadNode<Payload>*>(node)->payload;
  }
  template <class T>
  AlignedMatrix<T>& Matrix() const { return Get<AlignedMatrix<T>>(); }
  template <class T>
  AlignedVector<T>& Vector() const { return Get<AlignedVector<T>>(); }
  template <class T>
  PackedSymmetricMatrix<T>& Packed() const { return Get<PackedSymmetricMatrix<T>>(); }

  // The optional-matrix block of saved states: a byte 1 for an empty handle,
  // else a byte 0 and the double matrix (rows u32, cols u32, rows × cols
  // doubles row-major; non-finite values are stored as the stream's NaN
  // pattern and read back as NaN). Reading a matrix always gives the handle a
  // new node in `slot`. Returns 0; 29 when the stream is short, the flag byte
  // is neither 0 nor 1, or the stored sizes exceed the bytes left (checked
  // before anything is allocated); 2 when the storage cannot be allocated
  // (the handle then holds the new, empty node). With both mode bits the
  // handle is written and kept.
  static int SaveLoadOptionalMatrix(SharedMatrix& handle, StreamCursor* cursor, uint32_t* size, int mode,
                                    ContextSlot& slot);

 private:
  template <class Payload>
  void Create(ContextSlot& slot);
  SharedNode* Checked() const {
    if (node_ == nullptr) throw std::logic_error("empty matrix handle");
    return node_;
  }

  SharedNode* node_ = nullptr;
};

// The rows, cols and values of the optional-matrix block, by the same rules.
int SaveLoadMatrix(AlignedMatrix<double>& matrix, StreamCursor* cursor, uint32_t* size, int mode);

namespace shared_matrix_detail {
[[noreturn]] void ThrowBadAllocation();
}  // namespace shared_matrix_detail

template <class Payload>
void SharedMatrix::Create(ContextSlot& slot) {
  Reset();
  node_ = new (std::nothrow) PayloadNode<Payload>(slot);
  if (node_ == nullptr) shared_matrix_detail::ThrowBadAllocation();
}

}  // namespace qe_ns
