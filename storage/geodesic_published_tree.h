// The published tree of a geodesic storage (see published_tree.h).
#pragma once

#include "qeengine/geodesic_node.h"
#include "storage/published_tree.h"

namespace qe_ns::geodesic {

class PublishedTree final : public qe_ns::PublishedTree<share_ns::DataStorageGeodesicNode> {};

}  // namespace qe_ns::geodesic
