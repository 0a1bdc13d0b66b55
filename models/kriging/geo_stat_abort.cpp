/*
 * Exchange stores a new abort value and returns the previous one.
 */
#include "qeengine/geo_stat_abort.h"

GeoStatAbort::~GeoStatAbort() = default;

int32_t GeoStatAbort::Exchange(int32_t value) { return abortValue.exchange(value); }
