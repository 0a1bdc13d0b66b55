#include "support/kriging_modificators.h"

#include <cmath>
#include <limits>

#include "qeengine/stream_saver_keeper.h"

namespace qe_test {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kTransformationProblem = 36;

// The status of the wrapped modificator in the chain status of `status`.
sb_ns::BaseClassStatus* NextStatus(sb_ns::BaseClassStatus* status) {
  auto* chain = dynamic_cast<qe_ns::DataModificatorStatus*>(status);
  return chain != nullptr ? chain->nextStatus : nullptr;
}

}  // namespace

StorageValueModificator::StorageValueModificator(const qe_ns::DataStorage2D* data, uint32_t layer) : data_(data) {
  layerKey = layer;
}

void StorageValueModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  unsigned char digest[16];
  if (data_->QueryMD5(digest, true) != 0) throw 1;
  keeper->AddTag("StorageValueModificator");
  keeper->AddInt32(1);
  keeper->AddDigest(digest);
}

double StorageValueModificator::GetValue(int64_t record) const {
  double v = kNaN;
  if (!data_->GetField(record, share_ns::FieldStorageBase::kValue, &v, 0)) return kNaN;
  return v;
}

int StorageValueModificator::GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const {
  value = GetValue(record);
  return 0;
}

int StorageValueModificator::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*,
                                              int64_t, double& out) const {
  out = value;
  return 0;
}

int StorageValueModificator::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = value;
  return 0;
}

int StorageValueModificator::BackTransformPrediction(sb_ns::BaseClassStatus*,
                                                     qe_ns::ModificatorPredictionRecord&) const {
  return 0;
}

LogModificator::LogModificator(qe_ns::DataModificator* wrapped) : owned_(wrapped) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void LogModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("LogModificator");
  keeper->AddInt32(1);
  next->AddState(keeper);
}

double LogModificator::GetValue(int64_t record) const {
  const double z = next->GetValue(record);
  return z > 0.0 ? std::log(z) : kNaN;
}

int LogModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                   int64_t withoutRecord) const {
  double z = kNaN;
  if (int code = next->GetValueStatus(NextStatus(status), record, z, withoutRecord)) return code;
  if (!(z > 0.0)) return kTransformationProblem;
  value = std::log(z);
  return 0;
}

int LogModificator::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                                     double& out) const {
  if (!(value > 0.0)) return kTransformationProblem;
  out = std::log(value);
  return 0;
}

int LogModificator::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = std::exp(value);
  return 0;
}

int LogModificator::BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord& r) const {
  const double v = r.standardError * r.standardError;
  const double mean = std::exp(r.prediction + v / 2.0);
  r.backPrediction = mean;
  r.backStandardError = mean * std::sqrt(std::expm1(v));
  return 0;
}

TrendModificator::TrendModificator(qe_ns::DataModificator* wrapped, int32_t degree, bool describeTrend)
    : owned_(wrapped), description_(degree), describeTrend_(describeTrend) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void TrendModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("TrendModificator");
  keeper->AddInt32(1);
  keeper->AddInt32(static_cast<uint32_t>(description_.GetDegree()));
  next->AddState(keeper);
}

int TrendModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                     int64_t withoutRecord) const {
  return next->GetValueStatus(NextStatus(status), record, value, withoutRecord);
}

int TrendModificator::ForwardTransform(sb_ns::BaseClassStatus* status, double value,
                                       const qe_ns::ModificatorBlock* block, int64_t leftOut, double& out) const {
  return next->ForwardTransform(NextStatus(status), value, block, leftOut, out);
}

int TrendModificator::BackTransformValue(sb_ns::BaseClassStatus* status, double value, double& out) const {
  return next->BackTransformValue(NextStatus(status), value, out);
}

int TrendModificator::BackTransformPrediction(sb_ns::BaseClassStatus* status,
                                              qe_ns::ModificatorPredictionRecord& record) const {
  return next->BackTransformPrediction(NextStatus(status), record);
}

}  // namespace qe_test
