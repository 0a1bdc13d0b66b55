// The host's data modificator for kriging: the measured values of a planar
// data set (value 0 of its value field) as the kriging reads them, with no
// transformation. The data set is borrowed and must outlive the view. Every
// read is const and safe from several threads at once (the data set's
// direct reads are).
#pragma once

#include <cstdint>

#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"

namespace host {

class StorageValueView final : public qe_ns::DataModificator {
 public:
  explicit StorageValueView(const qe_ns::DataStorage2D* data) : data_(data) {}

  // The tag "StorageValueView", version 1 and the data set's digest.
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 1; }  // a value source
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  // NaN for a record that cannot be read.
  double GetValue(int64_t record) const override;
  // The stored value: leaving a record out changes nothing in a plain view.
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override;
  // The identity both ways.
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override;
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

}  // namespace host
