// The trend terms of a subset model: a constant mean (data type 1), a linear
// (3) or a quadratic (6) polynomial in the point coordinates, each in single
// precision (the fit) and double precision (the prediction).
//
// An adapter is stateless; the whitening state borrows one. Its design
// matrix has one row per point and one column per term: a column of ones for
// the constant, else the memoised trend rows of the coordinates about a
// centre, times a scale (1, then the scaled differences, then for the
// quadratic their pairwise products). Failures are those of the operations
// called.
#pragma once

#include <cstdint>

#include "matrix/shared_matrix.h"

namespace qe_ns {

template <class T>
class DataGridAdapter {
 public:
  DataGridAdapter() = default;
  DataGridAdapter(const DataGridAdapter&) = delete;
  DataGridAdapter& operator=(const DataGridAdapter&) = delete;
  virtual ~DataGridAdapter() = default;

  // The number of trend terms k (design columns).
  virtual uint32_t TermCount() const = 0;
  // True for the constant trend alone (the plain-data predicate).
  virtual bool IsConstantOnly() const { return false; }
  // True when the trend has terms beyond the constant.
  virtual bool HasTerms() const { return false; }
  // Whether the coordinates are centred, and whether they are scaled.
  virtual bool Centres() const { return false; }
  virtual bool Scales() const { return false; }
  // The n × k design of the rows of X, and the k-vector of one location.
  virtual SharedMatrix Design(const SharedMatrix& x, const SharedMatrix& centre, T scale) const = 0;
  virtual SharedMatrix DesignRow(const SharedMatrix& location, const SharedMatrix& centre, T scale) const = 0;

  // 1, 3 or 6.
  virtual int32_t DataTypeId() const = 0;
};

template <class T>
class ClassExplanatoryVariablesConstant final : public DataGridAdapter<T> {
 public:
  uint32_t TermCount() const override { return 1; }
  bool IsConstantOnly() const override { return true; }
  SharedMatrix Design(const SharedMatrix& x, const SharedMatrix& centre, T scale) const override;
  SharedMatrix DesignRow(const SharedMatrix& location, const SharedMatrix& centre, T scale) const override;
  int32_t DataTypeId() const override { return 1; }
};

// Linear in D = 2 or 3 coordinates: 1 + D terms.
template <class T, int D>
class ClassExplanatoryVariablesImpl final : public DataGridAdapter<T> {
 public:
  uint32_t TermCount() const override { return 1 + D; }
  bool HasTerms() const override { return true; }
  bool Centres() const override { return true; }
  bool Scales() const override { return true; }
  SharedMatrix Design(const SharedMatrix& x, const SharedMatrix& centre, T scale) const override;
  SharedMatrix DesignRow(const SharedMatrix& location, const SharedMatrix& centre, T scale) const override;
  int32_t DataTypeId() const override { return 3; }
};

// Quadratic in D coordinates: 1 + D + D(D + 1)/2 terms.
template <class T, int D>
class ClassExplanatoryVariablesImpl2 final : public DataGridAdapter<T> {
 public:
  uint32_t TermCount() const override { return 1 + D + D * (D + 1) / 2; }
  bool HasTerms() const override { return true; }
  bool Centres() const override { return true; }
  bool Scales() const override { return true; }
  SharedMatrix Design(const SharedMatrix& x, const SharedMatrix& centre, T scale) const override;
  SharedMatrix DesignRow(const SharedMatrix& location, const SharedMatrix& centre, T scale) const override;
  int32_t DataTypeId() const override { return 6; }
};

// The stateless adapter of a data type (1, 3, 6) in d = 2 or 3 coordinates;
// null for any other pair.
template <class T>
const DataGridAdapter<T>* DataGridAdapterFor(int32_t dataTypeId, uint32_t dimension);

}  // namespace qe_ns
