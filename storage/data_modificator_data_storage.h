// The library's own data modificator: serves value 0 of field 17 of each
// record of a record table (the cross-validation table fits its regression
// lines through it), with no chain of its own (layer key unset, no next).
//
// It is also a qe_ns::ValueSource, so the statistics routines read the same
// values. The table is borrowed and must outlive the modificator; reads are
// const and safe from several threads once the table is filled. A record
// outside the table, a table without field 17 or a read that fails gives
// NaN.
#pragma once

#include <cstdint>

#include "qeengine/data_modificator.h"
#include "runtime/value_source.h"

namespace qe_ns {

template <class Table>
class DataModificatorDataStorage final : public DataModificator, public ValueSource {
 public:
  explicit DataModificatorDataStorage(const Table* table) : table_(table) {}

  // The tag "DataModificatorDataStorage", version 1 and the table's content
  // digest; throws the integer 1 when the digest cannot be built.
  void AddState(StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return table_->GetnRecords(); }
  double GetValue(int64_t record) const override;
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  // The view transforms nothing: values pass unchanged.
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus*, ModificatorPredictionRecord&) const override { return 0; }
  int Operation10(int32_t, int32_t) const override { return 0; }

  const Table* table() const { return table_; }

 private:
  const Table* table_;
};

}  // namespace qe_ns
