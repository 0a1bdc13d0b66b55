/*
 * Defines the two-dimensional storage of doubles, which here adds nothing to the behaviour of its
 * base, share_ns::DataStorage.
 */
#include "qeengine/data_storage_2d.h"

namespace qe_ns {

DataStorage2D::DataStorage2D(bool inMemory) : share_ns::DataStorage<double, 1, 2>(inMemory) {}
DataStorage2D::DataStorage2D(const DataStorage2D& other) = default;
DataStorage2D& DataStorage2D::operator=(const DataStorage2D& other) = default;
DataStorage2D::~DataStorage2D() = default;

}  // namespace qe_ns
