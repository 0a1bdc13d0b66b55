// The instances of share_ns::DataTable that the library builds: the three
// exported point tables (planar, three-dimensional, two-point), the table
// without coordinates (cross-validation results, polygon tables, tables of
// fields only), the one-coordinate line-identifier table, the two
// integer-cell tables and the lattice-data table without coordinates. Sources that define members of the table apply a
// macro to each.
#pragma once

#include <cstdint>

#define QE_FOR_EACH_DATA_TABLE(X) \
  X(double, 1, 2)                 \
  X(double, 1, 3)                 \
  X(double, 2, 2)                 \
  X(double, 0, 2)                 \
  X(double, 1, 1)                 \
  X(int32_t, 1, 2)                \
  X(int32_t, 2, 2)                \
  X(int32_t, 0, 2)
