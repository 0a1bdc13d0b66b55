/*
 * Computes dense matrix products, symmetric eigen-decompositions and positive-definite solves on
 * SharedMatrix handles, either through per-slot memo tables or straight into new nodes. A memoised
 * call turns its parameters and operand identities into a key, and Run receives a callback that
 * creates the result node and hands its container to the numeric kernel. The finished handle is
 * moved to the caller's output only after Run returns. The SharedOps wrappers enter that same path
 * with the first operand's slot, while the direct forms call the kernels without a key.
 */
#include "matrix/dense_operations.h"

#include <utility>
#include <vector>

#include "matrix/dense_kernels.h"

namespace qe_ns {
namespace {

// Nothing reads this bool. Its initialiser runs during the dynamic initialisation of this
// translation unit and builds the tables for both precisions of the three memos. A memo added to
// the header is not built at load until it is listed here.
[[maybe_unused]] const bool g_tables_at_load = [] {
  MultiplyMatrixVectorMemo<float>::BuildTables();
  MultiplyMatrixVectorMemo<double>::BuildTables();
  MultiplyMatricesMemo<float>::BuildTables();
  MultiplyMatricesMemo<double>::BuildTables();
  SymmetricEigenMemo<float>::BuildTables();
  SymmetricEigenMemo<double>::BuildTables();
  return true;
}();

}  // namespace

namespace MatrixOperationCache {

template <class T>
void MultiplyMatrixVector(SharedMatrix& y, const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha,
                          ContextSlot& slot) {
  // Copied out before y lets go of what it held, which may be an operand.
  HandleResult out = MultiplyMatrixVectorMemo<T>::Run(
      slot, MakeKey(Param(alpha), Operand(a), Param(trans), Operand(x)), {&a, &x}, [&](HandleResult& r) {
        // The node has to exist before r.value.Vector<T>() can name its container, so creation
        // comes ahead of the kernel call.
        r.value.CreateVectorNode<T>(slot);
        IntelMKLMult(r.value.Vector<T>(), a.Matrix<T>(), trans, x.Vector<T>(), alpha);
      });
  y = std::move(out.value);
}

template <class T>
void MultiplyMatrices(SharedMatrix& c, const SharedMatrix& a, int32_t trans_a, const SharedMatrix& b,
                      int32_t trans_b, T alpha, ContextSlot& slot) {
  // Both flags are key fields of their own, so with A and B the same node, flags (0, 1) and (1, 0)
  // still make two entries. The order of the MakeKey arguments has to match the MemoKey field list
  // of MultiplyMatricesMemo.
  HandleResult out = MultiplyMatricesMemo<T>::Run(
      slot, MakeKey(Param(alpha), Operand(a), Param(trans_a), Operand(b), Param(trans_b)), {&a, &b},
      [&](HandleResult& r) {
        r.value.CreateMatrixNode<T>(slot);
        IntelMKLMultMatrix(r.value.Matrix<T>(), a.Matrix<T>(), trans_a, b.Matrix<T>(), trans_b, alpha);
      });
  c = std::move(out.value);
}

template <class T>
void SymmetricEigen(SharedMatrix& vectors, SharedMatrix& values, const SharedMatrix& s, ContextSlot& slot) {
  // One entry holds both handles, so eigenvectors and eigenvalues are stored, found and erased
  // together and always come from the same decomposition.
  HandlePairResult out =
      SymmetricEigenMemo<T>::Run(slot, MakeKey(Operand(s)), {&s}, [&](HandlePairResult& r) {
        r.first.CreateMatrixNode<T>(slot);
        r.second.CreateVectorNode<T>(slot);
        // The qualifier names the container kernel in the enclosing namespace, not the handle
        // function of the same name being defined here.
        qe_ns::SymmetricEigen(r.first.Matrix<T>(), r.second.Vector<T>(), s.Packed<T>());
      });
  // Both outputs change only after Run has returned, and s is not read again, so either output may
  // be the handle that was passed as s.
  vectors = std::move(out.first);
  values = std::move(out.second);
}

template void MultiplyMatrixVector(SharedMatrix&, const SharedMatrix&, int32_t, const SharedMatrix&, float,
                                   ContextSlot&);
template void MultiplyMatrixVector(SharedMatrix&, const SharedMatrix&, int32_t, const SharedMatrix&, double,
                                   ContextSlot&);
template void MultiplyMatrices(SharedMatrix&, const SharedMatrix&, int32_t, const SharedMatrix&, int32_t, float,
                               ContextSlot&);
template void MultiplyMatrices(SharedMatrix&, const SharedMatrix&, int32_t, const SharedMatrix&, int32_t, double,
                               ContextSlot&);
// T appears in no parameter of SymmetricEigen, so it is written out here and callers must write it
// too. The two products deduce it from alpha.
template void SymmetricEigen<float>(SharedMatrix&, SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void SymmetricEigen<double>(SharedMatrix&, SharedMatrix&, const SharedMatrix&, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {

// The type of alpha selects the precision: a float alpha uses the float memo and reads both
// operands as float, so it has to match what the handles hold.
template <class T>
SharedMatrix MultiplyMatrixVector(const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha) {
  SharedMatrix y;
  MatrixOperationCache::MultiplyMatrixVector(y, a, trans, x, alpha, a.Slot());
  return y;
}

template <class T>
SharedMatrix MultiplyMatrices(const SharedMatrix& a, int32_t trans_a, const SharedMatrix& b, int32_t trans_b,
                              T alpha) {
  SharedMatrix c;
  MatrixOperationCache::MultiplyMatrices(c, a, trans_a, b, trans_b, alpha, a.Slot());
  return c;
}

template <class T>
bool EraseCachedEigen(const SharedMatrix& s) {
  // The key must be built exactly as SymmetricEigen builds it, or the lookup misses.
  // SymmetricEigen takes its slot as an argument, so an entry stored under a slot other than s's
  // own is not reached from here.
  return SymmetricEigenMemo<T>::Erase(s.Slot(), MakeKey(Operand(s)));
}

template <class T>
SharedMatrix MultiplyMatrixVectorDirect(const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha) {
  SharedMatrix y;
  y.CreateVectorNode<T>(a.Slot());
  IntelMKLMult(y.Vector<T>(), a.Matrix<T>(), trans, x.Vector<T>(), alpha);
  return y;
}

// The outputs receive their nodes before the packed inputs are read, so no output handle may also
// be an input. Both output arrays need at least count handles. They are written in place rather
// than through locals, so if a step throws, the handles already visited hold new nodes.
void SymmetricEigenManyDirect(uint32_t count, SharedMatrix* vectors, SharedMatrix* values,
                              const SharedMatrix* const* s) {
  std::vector<AlignedMatrix<double>*> v(count);
  std::vector<AlignedVector<double>*> w(count);
  std::vector<const PackedSymmetricMatrix<double>*> packed(count);
  for (uint32_t i = 0; i < count; ++i) {
    vectors[i].CreateMatrixNode<double>(s[i]->Slot());
    values[i].CreateVectorNode<double>(s[i]->Slot());
    // The pointers are taken after the nodes are created, because they point into the containers
    // those nodes own. The handles must keep these nodes until SymmetricEigenMany returns.
    v[i] = &vectors[i].Matrix<double>();
    w[i] = &values[i].Vector<double>();
    packed[i] = &s[i]->Packed<double>();
  }
  SymmetricEigenMany(count, v.data(), w.data(), packed.data());
}

template <class T>
void SolveSymmetricPositive(SharedMatrix& x, uint8_t& ok, const SharedMatrix& s, const SharedMatrix& b, T limit) {
  SharedMatrix result;
  result.CreateVectorNode<T>(s.Slot());
  qe_ns::SolveSymmetricPositive(result.Vector<T>(), ok, s.Packed<T>(), b.Vector<T>(), limit);
  // The solve writes to a local handle first, so x may be the same handle as s or b. x is replaced
  // even when ok comes back 0, so callers have to test ok before using the vector.
  x = std::move(result);
}

template SharedMatrix MultiplyMatrixVector(const SharedMatrix&, int32_t, const SharedMatrix&, float);
template SharedMatrix MultiplyMatrixVector(const SharedMatrix&, int32_t, const SharedMatrix&, double);
template SharedMatrix MultiplyMatrices(const SharedMatrix&, int32_t, const SharedMatrix&, int32_t, float);
template SharedMatrix MultiplyMatrices(const SharedMatrix&, int32_t, const SharedMatrix&, int32_t, double);
template bool EraseCachedEigen<float>(const SharedMatrix&);
template SharedMatrix MultiplyMatrixVectorDirect(const SharedMatrix&, int32_t, const SharedMatrix&, float);
template SharedMatrix MultiplyMatrixVectorDirect(const SharedMatrix&, int32_t, const SharedMatrix&, double);
template void SolveSymmetricPositive(SharedMatrix&, uint8_t&, const SharedMatrix&, const SharedMatrix&, float);

}  // namespace SharedOps
}  // namespace qe_ns
