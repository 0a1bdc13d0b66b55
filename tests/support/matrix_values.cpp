/*
 * Builds each value by creating a node in the caller's slot, sizing its payload and copying plain
 * numbers in; the readers copy them out again, so their results do not depend on the matrix
 * afterwards. The two generators produce plain numbers only, and the triangle from
 * SymmetricWithSpectrum is in the order MakePacked takes. The templates are defined here, so other
 * sources can use just the element types instantiated at the end.
 */
#include "support/matrix_values.h"

#include <cmath>
#include <random>
#include <stdexcept>

namespace qe_test {

template <class T>
qe_ns::SharedMatrix MakeVector(qe_ns::ContextSlot& slot, const std::vector<T>& values) {
  qe_ns::SharedMatrix v;
  v.CreateVectorNode<T>(slot);
  v.Vector<T>().Assign(static_cast<uint32_t>(values.size()), values.data());
  return v;
}

template <class T>
qe_ns::SharedMatrix MakeMatrix(qe_ns::ContextSlot& slot, uint32_t rows, uint32_t cols, const std::vector<T>& values) {
  // Widening rows first keeps the product from wrapping in 32 bits: 65536 x 65536 would otherwise
  // compare as 0. The check precedes the copy loop, which trusts values.size().
  if (values.size() != size_t{rows} * cols) throw std::invalid_argument("test matrix of the wrong size");
  qe_ns::SharedMatrix m;
  m.CreateMatrixNode<T>(slot);
  m.Matrix<T>().Resize(rows, cols);
  for (size_t i = 0; i < values.size(); ++i) m.Matrix<T>().Values()[i] = values[i];
  return m;
}

template <class T>
qe_ns::SharedMatrix MakePacked(qe_ns::ContextSlot& slot, uint32_t n, const std::vector<T>& lower) {
  // A triangle of order 3 takes 3 * 4 / 2 = 6 numbers.
  if (lower.size() != size_t{n} * (n + 1) / 2) throw std::invalid_argument("test packed matrix of the wrong size");
  qe_ns::SharedMatrix s;
  s.CreatePackedNode<T>(slot);
  s.Packed<T>().Resize(n);
  for (size_t i = 0; i < lower.size(); ++i) s.Packed<T>().Values()[i] = lower[i];
  return s;
}

template <class T>
std::vector<T> VectorValues(const qe_ns::SharedMatrix& v) {
  const auto& payload = v.Vector<T>();
  return std::vector<T>(payload.Data(), payload.Data() + payload.Size());
}

template <class T>
std::vector<T> MatrixValues(const qe_ns::SharedMatrix& m) {
  const auto& payload = m.Matrix<T>();
  // An empty matrix returns before its value pointer is asked for.
  if (payload.ElementCount() == 0) return {};
  return std::vector<T>(payload.Values(), payload.Values() + payload.ElementCount());
}

template <class T>
std::vector<T> UniformMatrixValues(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> values(count);
  // Drawn in double for either type, so one seed gives float values that are the double ones
  // rounded.
  for (T& v : values) v = static_cast<T>(u(rng));
  return values;
}

template <class T>
std::vector<T> SymmetricWithSpectrum(const std::vector<long double>& spectrum, uint64_t seed) {
  const size_t n = spectrum.size();
  // Q from Gram-Schmidt on Gaussian columns, in long double.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  // Indexed q[row][column]; column j is complete before column j + 1 is started.
  std::vector<std::vector<long double>> q(n, std::vector<long double>(n));
  for (size_t j = 0; j < n; ++j) {
    std::vector<long double> col(n);
    for (long double& c : col) c = g(rng);
    // The second pass removes the parts along earlier columns that rounding left after the first;
    // without it Q could drift from orthogonal and the spectrum from the one asked for.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < j; ++k) {
        // Taken from the column as already reduced by the earlier k, not from the original draw.
        long double dot = 0;
        for (size_t i = 0; i < n; ++i) dot += q[i][k] * col[i];
        for (size_t i = 0; i < n; ++i) col[i] -= dot * q[i][k];
      }
    }
    long double norm = 0;
    for (long double c : col) norm += c * c;
    norm = std::sqrt(norm);
    for (size_t i = 0; i < n; ++i) q[i][j] = col[i] / norm;
  }
  std::vector<T> lower;
  lower.reserve(n * (n + 1) / 2);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      long double s = 0;
      // Entry (i, j) of Q diag(spectrum) Qᵀ. With spectrum {3, 1} the two diagonal entries add up
      // to 4 for any seed, apart from rounding.
      for (size_t k = 0; k < n; ++k) s += q[i][k] * spectrum[k] * q[j][k];
      lower.push_back(static_cast<T>(s));
    }
  }
  return lower;
}

// Both the makers and the readers are listed, so a further element type needs just one more use of
// this macro below.
#define QE_MATRIX_VALUES_INSTANCES(T)                                                                          \
  template qe_ns::SharedMatrix MakeVector<T>(qe_ns::ContextSlot&, const std::vector<T>&);                     \
  template qe_ns::SharedMatrix MakeMatrix<T>(qe_ns::ContextSlot&, uint32_t, uint32_t, const std::vector<T>&); \
  template qe_ns::SharedMatrix MakePacked<T>(qe_ns::ContextSlot&, uint32_t, const std::vector<T>&);           \
  template std::vector<T> VectorValues<T>(const qe_ns::SharedMatrix&);                                        \
  template std::vector<T> MatrixValues<T>(const qe_ns::SharedMatrix&);                                        \
  template std::vector<T> UniformMatrixValues<T>(size_t, uint64_t);                                           \
  template std::vector<T> SymmetricWithSpectrum<T>(const std::vector<long double>&, uint64_t);

QE_MATRIX_VALUES_INSTANCES(float)
QE_MATRIX_VALUES_INSTANCES(double)

}  // namespace qe_test
