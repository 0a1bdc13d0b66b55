#include "qeengine/neighbour_finder_param.h"

// Out of line so that the interfaces have one vtable, in the library.
NeighbourFinderParam::~NeighbourFinderParam() = default;

bool NeighbourFinderParam::IsNeighborFinderStatus() const { return false; }

sb_ns::BaseClassStatus* NeighbourFinderParam::CreateNeighborFinderStatus() const { return nullptr; }

ConfigurableNeighbourFinder::~ConfigurableNeighbourFinder() = default;
