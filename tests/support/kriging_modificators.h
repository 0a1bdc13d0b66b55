// Data modificators of the kind a host supplies to the kriging predictor,
// for tests, benchmarks and the example host:
//   StorageValueModificator (kind 1): value 0 of field 1 of a planar data
//     set, transforming nothing;
//   LogModificator (kind 8): the natural logarithm of the values of the
//     modificator it wraps, back-transformed as a lognormal variable;
//   TrendModificator (kind 0x20): describes a polynomial trend of degree D
//     and passes the values of the modificator it wraps through.
// Each wrapping modificator owns the one it wraps (its `next`); the data set
// is borrowed. All read operations are const and thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"

namespace qe_test {

class StorageValueModificator final : public qe_ns::DataModificator {
 public:
  explicit StorageValueModificator(const qe_ns::DataStorage2D* data, uint32_t layer = kNoLayerKey);
  // The tag "StorageValueModificator", version 1 and the data set's digest.
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  // NaN for a record that cannot be read.
  double GetValue(int64_t record) const override;
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override;
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override;
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

// Values log(z) of the wrapped modificator; a value that is not positive
// has no logarithm (36 from the status operations, NaN from GetValue).
// Back-transformation: a value y gives exp(y); a prediction p with standard
// error s gives exp(p + s^2 / 2) and standard error exp(p + s^2 / 2)
// sqrt(exp(s^2) - 1).
class LogModificator final : public qe_ns::DataModificator {
 public:
  explicit LogModificator(qe_ns::DataModificator* wrapped);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 8; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override;
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord& record) const override;
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
};

class PolynomialTrendDescription final : public qe_ns::ModificatorTrendDescription {
 public:
  explicit PolynomialTrendDescription(int32_t degree) : degree_(degree) {}
  int32_t GetDegree() const override { return degree_; }
  // (D + 1)(D + 2) / 2 monomials.
  int32_t GetnTerms() const override { return (degree_ + 1) * (degree_ + 2) / 2; }

 private:
  int32_t degree_;
};

// The trend is estimated by the kriging; the values are the wrapped
// modificator's. A null description can be asked for (describeTrend false)
// to test the refusal.
class TrendModificator final : public qe_ns::DataModificator {
 public:
  TrendModificator(qe_ns::DataModificator* wrapped, int32_t degree, bool describeTrend = true);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 0x20; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override { return next->GetValue(record); }
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus* status, double value, const qe_ns::ModificatorBlock* block,
                       int64_t leftOut, double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus* status, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus* status,
                              qe_ns::ModificatorPredictionRecord& record) const override;
  int Operation10(int32_t, int32_t) const override { return 0; }
  const qe_ns::ModificatorTrendDescription* GetTrendDescription() const override {
    return describeTrend_ ? &description_ : nullptr;
  }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  PolynomialTrendDescription description_;
  bool describeTrend_;
};

}  // namespace qe_test
