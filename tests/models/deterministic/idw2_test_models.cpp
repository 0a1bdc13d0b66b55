/*
 * Instantiates both brute-force models here, backing the header's extern template declarations.
 */
#include "idw2_test_models.h"

#include "models/deterministic/idw2_impl.h"

template class qe_ns::IDW2<qe_test::BrutePlanarStorage, 1, 2>;
template class qe_ns::IDW2<qe_test::BruteGeodesicStorage, 1, 2>;
