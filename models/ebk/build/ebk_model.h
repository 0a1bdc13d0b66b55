// The internal view of the empirical Bayesian kriging model: the exported
// class with every type it names made complete, the names of its two
// instances and the definitions of the per-worker build records.
//
// Each source file that defines members of the template includes this and
// instantiates the members it defines for both instances (the class itself is
// instantiated once, with the members of ebk_model.cpp).
#pragma once

#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/data_storage_geodesic_construct_subregions.h"
#include "models/ebk/build/ebk_work_records.h"
#include "models/ebk/build/subregion_records.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/prediction_records.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "storage/page_based_array.h"

namespace qe_ns {

using EbkPlanar = EbkPlanarBase;
using EbkGeodesic = EbkGeodesicBase;

}  // namespace qe_ns
