// The lattice conversion whose source is a lattice-data storage
// (DataRasterStorage): the point conversion's key, name, computation mutex
// and save set, with no per-record conversion. Such a source already sits on
// integer nodes and has no conversion of its own: a source holding records
// is refused with 1 (25 when cancelled) after the key, the mutex and a
// failed load; an empty source gives a built, saved, empty output.
//
// The lattice members and the output are those of the point conversion;
// the key carries the source's own digest and the point kind. One owner
// thread; the cancel flag is only read.
#pragma once

#include <cstdint>

#include "storage/data_raster_storage.h"
#include "storage/data_storage_converter.h"

namespace share_ns {

class DataRasterStorageConverter : public DataStorageConverter<double, 1> {
 public:
  // 0 (an empty source converted and saved, or any stored result loaded);
  // the code of the source's digest; 1 for a source with records (25 with
  // the flag raised); 2 when the output cannot be declared, built or saved.
  // A null cancel flag is never raised.
  int ConvertData(DataRasterStorage& source, const volatile int32_t* cancel);
};

}  // namespace share_ns
