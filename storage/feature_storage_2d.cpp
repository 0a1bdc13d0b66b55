/*
 * Default construction passes false to the point storage base; copying, assignment and destruction
 * go member by member.
 */
#include "qeengine/feature_storage_2d.h"

namespace qe_ns {

FeatureStorage2D::FeatureStorage2D() : share_ns::DataStorage<double, 2, 2>(false) {}
FeatureStorage2D::FeatureStorage2D(const FeatureStorage2D& other) = default;
FeatureStorage2D& FeatureStorage2D::operator=(const FeatureStorage2D& other) = default;
FeatureStorage2D::~FeatureStorage2D() = default;

}  // namespace qe_ns
