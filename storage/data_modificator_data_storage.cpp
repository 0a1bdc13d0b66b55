/*
 * Serves a table's stored values as a modificator and adds the table's content digest to a
 * keeper's state, for the three table types instantiated at the end.
 */
#include "storage/data_modificator_data_storage.h"

#include <limits>

#include "qeengine/data_table.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

template <class Table>
void DataModificatorDataStorage<Table>::AddState(StreamSaverKeeper* keeper) const {
  unsigned char digest[16];
  // The digest is built before the first tag is written, so a failure leaves the keeper untouched.
  if (table_->QueryMD5(digest, true) != 0) throw 1;
  keeper->AddTag("DataModificatorDataStorage");
  keeper->AddInt32(1);
  keeper->AddDigest(digest);
}

template <class Table>
double DataModificatorDataStorage<Table>::GetValue(int64_t record) const {
  double value;
  if (!table_->GetField(record, share_ns::FieldStorageBase::kSecondValue, &value, 0))
    return std::numeric_limits<double>::quiet_NaN();
  return value;
}

template class DataModificatorDataStorage<share_ns::DataTable<double, 1, 1>>;
template class DataModificatorDataStorage<share_ns::DataTable<double, 1, 2>>;
template class DataModificatorDataStorage<share_ns::DataTable<double, 0, 2>>;

}  // namespace qe_ns
