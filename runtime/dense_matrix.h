// Dense row-pointer matrices of doubles, counted arrays and the plain
// products the models use on their small systems.
//
// A row-pointer matrix is an array of row pointers; the rows of a matrix made
// by AllocRowMatrix live in the same heap block right after the pointers, so
// one `delete[] rows` releases everything (routines may permute the row
// pointers of such a matrix; the block still starts at the pointer array).
// Other routines accept any array of row pointers.
//
// The products accumulate left to right in the order stated for each one, so
// that results do not depend on vector width or thread count. Nothing here
// keeps state; callers use these on their own per-thread matrices.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace qe_ns {

// n rows of m doubles in one block: the pointer area (rounded up to a multiple
// of 8 bytes) followed by the n x m elements, every row 8-byte aligned. The
// elements are not initialised. Null when n or m is 0, when the size does not
// fit the address space, or when memory is short; never throws. Release with
// `delete[] rows` (FreeRowMatrix does that and accepts null).
double** AllocRowMatrix(uint32_t n, uint32_t m);
void FreeRowMatrix(double** rows);

// p[i] = v for i < n.
void FillDoubles(double* p, uint32_t n, const double& v);

// A counted, owned array of 8-byte plain items {int32 count; T* data}, kept by
// value in model classes. Copies are deep. Not safe for concurrent mutation.
template <class T>
class SizedArray {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == 8, "SizedArray holds 8-byte items");

 public:
  SizedArray() = default;
  ~SizedArray() { delete[] data_; }
  // Throws the integer 1 when memory is short.
  SizedArray(const SizedArray& other) {
    Resize(static_cast<uint32_t>(other.count_));
    for (int32_t i = 0; i < count_; ++i) data_[i] = other.data_[i];
  }
  SizedArray& operator=(const SizedArray& other) {
    if (this != &other) {
      Resize(static_cast<uint32_t>(other.count_));
      for (int32_t i = 0; i < count_; ++i) data_[i] = other.data_[i];
    }
    return *this;
  }
  SizedArray(SizedArray&& other) noexcept
      : count_(std::exchange(other.count_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  SizedArray& operator=(SizedArray&& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(data_, other.data_);
    return *this;
  }

  // When n equals the count nothing happens (the contents stay). Otherwise the
  // old block is freed and, for n > 0, n items are allocated (contents
  // undefined). Throws the integer 1, leaving the array empty, when memory is
  // short or n does not fit the int32 count.
  void Resize(uint32_t n) {
    if (static_cast<int64_t>(n) == count_) return;
    Release();
    if (n == 0) return;
    if (n > static_cast<uint32_t>(INT32_MAX)) throw 1;
    data_ = new (std::nothrow) T[n];
    if (data_ == nullptr) throw 1;
    count_ = static_cast<int32_t>(n);
  }

  // Always frees the old block; then n items set to zero. n = 0 gives true
  // and an empty array; false (array left empty) when memory is short.
  bool InitZero(uint32_t n) {
    Release();
    if (n == 0) return true;
    if (n > static_cast<uint32_t>(INT32_MAX)) return false;
    data_ = new (std::nothrow) T[n]();
    if (data_ == nullptr) return false;
    count_ = static_cast<int32_t>(n);
    return true;
  }

  int32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  T& operator[](uint32_t i) { return data_[i]; }
  const T& operator[](uint32_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + count_; }

 private:
  void Release() {
    count_ = 0;
    delete[] data_;
    data_ = nullptr;
  }

  int32_t count_ = 0;
  T* data_ = nullptr;
};

using SizedDoubleArray = SizedArray<double>;

// y[i] = sum over j < m of A[i][j] x[j], for i < n, summed left to right.
void MatrixTimesVector(double* y, const double* const* a, const double* x, uint32_t n, uint32_t m);

// y = A^T x for A of n rows and m columns: y (m entries) set to 0, then
// y[j] += A[k][j] x[k] for k = 0, 1, ... n - 1.
void MatrixTransposeTimesVector(double* y, const double* const* a, const double* x, uint32_t m,
                                uint32_t n);

// C = A^T B for A (k rows of p) and B (k rows of q), C (p rows of q): C set to
// 0, then for each row r < k in order, C[i][j] += A[r][i] B[r][j].
void MatrixTransposeMultiply(double* const* c, const double* const* a, const double* const* b,
                             uint32_t p, uint32_t k, uint32_t q);

// C = A B for A (m rows of k) and B (k rows of n), C (m rows of n): C set
// to 0, then for every row i and every l < k in order, A[i][l] times row l
// of B added to row i of C. Nothing is done for m = 0.
void MatrixMultiply(double* const* c, const double* const* a, const double* const* b, uint32_t m, uint32_t k,
                    uint32_t n);

}  // namespace qe_ns
