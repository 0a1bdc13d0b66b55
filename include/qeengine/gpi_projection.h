// GPI_Projection: trend analysis along directions in the plane. For up to
// two axes at a time it fits, by ordinary least squares, a polynomial of the
// data values against the points' projected position t = a X + b Y, and
// evaluates it along that direction.
//
// The sums of products of coordinate powers (and values) over the points
// are accumulated once per data array, relative to the points' centroid,
// and extended only by the new degrees when a higher order is asked for; a
// projection along any direction is assembled from them without another
// pass over the data. Orders up to 10.
//
// The data array is borrowed and must outlive the object's use; the object
// owns its tables, and copies own their own duplicates. One thread at a
// time; Projection only reads.
#pragma once

#include "qeengine/export.h"

class DataVectArr2d;

class QE_EXPORT GPI_Projection {
 public:
  GPI_Projection();
  GPI_Projection(const GPI_Projection& other);
  GPI_Projection& operator=(const GPI_Projection& other);
  virtual ~GPI_Projection();

  // Forgets the sums and every fitted table; the data source, centroid,
  // axis centres and degrees stay.
  void Clear();
  // Clear(), then borrows source.
  void SetDataSource(DataVectArr2d const* source);
  // The number of points minus 1 (-1 for an empty array or no source).
  int GetMaxOrder() const;

  // Fits the polynomial of the given order for axis 0 or 1 along (a, b).
  // The axis's previous coefficients are discarded first. 0 (also for the
  // direction (0, 0), which leaves the axis without coefficients); 8 when
  // the order exceeds 10 or the axis is not 0 or 1; 10 without a data
  // source or with fewer than order + 1 points; 3 when |a| + |b| is tiny
  // but not 0; 2 when memory is short; 1 when the points project to too few
  // distinct positions for the order.
  int BuildProjection(unsigned axis, double a, double b, unsigned order);
  // The axis's polynomial at the projected position s = a X + b Y (in the
  // units of the direction given to BuildProjection); NaN when the axis has
  // no coefficients.
  double Projection(unsigned axis, double s) const;

 private:
  int BuildStatistics(DataVectArr2d const* source, unsigned order);

  unsigned degree[2];
  int builtOrder;
  double centroid[2];
  double** momentTable;       // [d][j] = sum of x^j y^(d - j), d = 0..20
  double** valueMomentTable;  // [d][j] = sum of x^j y^(d - j) z, d = 0..10
  DataVectArr2d const* dataSource;
  double axisCentre[2];
  double* coefficients[2];    // c_0 .. c_degree per axis, or null
  double** binomialTable;     // [k][j] = C(k, j) a^j b^(k - j), last direction
  double** hankel;            // the last normal matrix, as the solver left it
};
