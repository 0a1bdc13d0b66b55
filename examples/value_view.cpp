/*
 * Hands the values of a data set to the kriging unchanged. Reads go through GetValue and the value
 * transforms copy their input, so their status is 0 whatever they are given. A record that cannot
 * be read shows up as NaN and not as a status, while AddState throws when the data set yields no
 * digest.
 */
#include "value_view.h"

#include <limits>

#include "qeengine/stream_saver_keeper.h"

namespace host {

void StorageValueView::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  unsigned char digest[16];
  // The model's state digest cannot be made without the data's.
  if (data_->QueryMD5(digest, true) != 0) throw 1;
  keeper->AddTag("StorageValueView");
  keeper->AddInt32(1);
  keeper->AddDigest(digest);
}

double StorageValueView::GetValue(int64_t record) const {
  double v = std::numeric_limits<double>::quiet_NaN();
  // A failed read returns a fresh NaN, so anything GetField may have left in v is not passed on.
  if (!data_->GetField(record, share_ns::FieldStorageBase::kValue, &v, 0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

int StorageValueView::GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const {
  value = GetValue(record);
  return 0;
}

int StorageValueView::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                                       double& out) const {
  out = value;
  return 0;
}

int StorageValueView::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = value;
  return 0;
}

int StorageValueView::BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const {
  return 0;  // the caller's copies of prediction and standard error stand
}

}  // namespace host
