// The parameter block of the radial basis function model (qeengine/rbf.h)
// and its neighbour record. The host fills an RbfParams and says in flags
// which fields Rbf::init applies; the model keeps its own block, whose flags
// are the state flags (the fields that hold usable values).
#pragma once

#include <cstdint>

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/neighbour_finder_param.h"

// Flags of RbfParams: the fields init applies.
inline constexpr uint32_t kRbfMemoryLimit = 0x01;
inline constexpr uint32_t kRbfReservedValue = 0x02;
inline constexpr uint32_t kRbfAnisotropyRatio = 0x04;
inline constexpr uint32_t kRbfAnisotropyAngle = 0x08;
inline constexpr uint32_t kRbfKernelType = 0x10;
inline constexpr uint32_t kRbfKappa = 0x20;
inline constexpr uint32_t kRbfData = 0x40;
inline constexpr uint32_t kRbfFinder = 0x80;
// The state flags a new model starts with, which clear never removes.
inline constexpr uint32_t kRbfPermanentFlags = kRbfMemoryLimit | kRbfAnisotropyRatio | kRbfAnisotropyAngle;
// What a prediction needs.
inline constexpr uint32_t kRbfReadyFlags = kRbfKernelType | kRbfKappa | kRbfData | kRbfFinder;

// Kernel types.
enum RbfKernelKind : int32_t {
  kRbfRegularizedSpline = 0,
  kRbfSplineWithTension = 1,
  kRbfMultiquadric = 2,
  kRbfInverseMultiquadric = 3,
  kRbfThinPlateSpline = 4,
};

struct RbfParams {
  uint32_t flags = 0;
  // Bounds the cross-validation neighbour cache: memoryLimit / 4 records,
  // less the validation points.
  int32_t memoryLimit = 33554432;
  // Kept and streamed; nothing computes with it.
  double reservedValue = 0.0;
  // The kernel parameter (its absolute value counts).
  double kappa = 0.0;
  float anisotropyRatio = 1.0f;
  float anisotropyAngle = 0.0f;  // radians, from the x axis
  int32_t kernelType = kRbfRegularizedSpline;
  DataVectArr2d* data = nullptr;           // borrowed
  NeighbourFinderParam* finder = nullptr;  // borrowed, over the same data
};

// One neighbour of a neighbourhood.
struct RbfNeighbour {
  int32_t record;  // index into the data array
  double weight;   // the finder's weight: 1 without a taper
  double x, y;
  double value;
};
