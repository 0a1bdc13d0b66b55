// Data modificators of the kind a host supplies to the kriging predictor,
// for tests, benchmarks and the example host:
//   StorageValueModificator (kind 1): value 0 of field 1 of a planar data
//     set, transforming nothing;
//   LogModificator (kind 8): the natural logarithm of the values of the
//     modificator it wraps, back-transformed as a lognormal variable;
//   TrendModificator (kind 0x20): describes a polynomial trend of degree D
//     and passes the values of the modificator it wraps through;
//   ScoreModificator (kind 0x80): the normal scores of the wrapped values
//     under a piecewise-linear anamorphosis it describes;
//   LogScoreModificator (kind 0x80): log(z) - mu, described as a
//     logarithmic transformation;
//   LogMeanModificator (kind 0x100): reports mu, passes values through;
//   LocalModificator (kind 0x10 by default): passes values through, counts
//     the forward transformations asked of it and back-transforms one value
//     as scale v + offset.
// Each wrapping modificator owns the one it wraps (its `next`); the data set
// is borrowed. All read operations are const and thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

// A piecewise-linear transformation z = intercept_j + slope_j y of the
// score y on n pieces; abscissas[j] (j = 1 .. n - 1) are the breakpoints in
// score units (entry 0 is not used). GetValue(a, -) is the standard
// deviation of z when y is normal with mean 0 and standard deviation a,
// computed in closed form piece by piece.
class PiecewiseLinearDescription final : public qe_ns::ModificatorTransformationDescription {
 public:
  PiecewiseLinearDescription(int32_t kind, std::vector<double> pieces, std::vector<float> abscissas);
  int32_t GetKind() const override { return kind_; }
  double GetValue(double a, double b) const override;
  uint32_t GetnPieces() const override { return static_cast<uint32_t>(pieces_.size() / 2); }
  const double* GetPieces() const override { return pieces_.empty() ? nullptr : pieces_.data(); }
  const float* GetAbscissas() const override { return abscissas_.empty() ? nullptr : abscissas_.data(); }

  // z of a score, and the score of z (the pieces must rise).
  double Forward(double y) const;
  double Inverse(double z) const;

 private:
  int32_t kind_;
  std::vector<double> pieces_;  // (slope, intercept) pairs
  std::vector<float> abscissas_;
};

// The normal scores of the wrapped values under the description's
// transformation; forward: a value to its score; back: a score to its value.
// describe false answers no description (to test the refusal).
class ScoreModificator final : public qe_ns::DataModificator {
 public:
  ScoreModificator(qe_ns::DataModificator* wrapped, PiecewiseLinearDescription description, bool describe = true);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 0x80; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override { return description_.Inverse(next->GetValue(record)); }
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override { return 0; }
  int Operation10(int32_t, int32_t) const override { return 0; }
  const qe_ns::ModificatorTransformationDescription* GetTransformationDescription() const override {
    return describe_ ? &description_ : nullptr;
  }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  PiecewiseLinearDescription description_;
  bool describe_;
};

// The logarithmic transformation: GetValue(mu, sigma) is the standard
// deviation of exp(mu + sigma Y), Y standard normal.
class LogarithmicDescription final : public qe_ns::ModificatorTransformationDescription {
 public:
  explicit LogarithmicDescription(int32_t kind = 8) : kind_(kind) {}
  int32_t GetKind() const override { return kind_; }
  double GetValue(double mu, double sigma) const override;
  uint32_t GetnPieces() const override { return 0; }
  const double* GetPieces() const override { return nullptr; }
  const float* GetAbscissas() const override { return nullptr; }

 private:
  int32_t kind_;
};

// Values log(z) - mu of the wrapped values (NaN, or 36, where z is not
// positive).
class LogScoreModificator final : public qe_ns::DataModificator {
 public:
  LogScoreModificator(qe_ns::DataModificator* wrapped, double mu, int32_t descriptionKind = 8);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 0x80; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override;
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override { return 0; }
  int Operation10(int32_t, int32_t) const override { return 0; }
  const qe_ns::ModificatorTransformationDescription* GetTransformationDescription() const override {
    return &description_;
  }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  double mu_;
  LogarithmicDescription description_;
};

// Reports the mean of a logarithmic expansion; values pass through.
class LogMeanModificator final : public qe_ns::DataModificator {
 public:
  LogMeanModificator(qe_ns::DataModificator* wrapped, double mu);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 0x100; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override { return next->GetValue(record); }
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus* status, double value, const qe_ns::ModificatorBlock* block,
                       int64_t leftOut, double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus* status, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override { return 0; }
  int Operation10(int32_t, int32_t) const override { return 0; }
  double GetLogarithmicMean() const override { return mu_; }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  double mu_;
};

// Passes values and forward transformations through (counting the latter,
// from any thread); one value back is scale v + offset.
class LocalModificator final : public qe_ns::DataModificator {
 public:
  LocalModificator(qe_ns::DataModificator* wrapped, uint32_t kind = 0x10, double scale = 1.0, double offset = 0.0);
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return kind_; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override { return next->GetValue(record); }
  int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                     int64_t withoutRecord) const override;
  int ForwardTransform(sb_ns::BaseClassStatus* status, double value, const qe_ns::ModificatorBlock* block,
                       int64_t leftOut, double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override { return 0; }
  int Operation10(int32_t, int32_t) const override { return 0; }

  uint64_t ForwardCalls() const { return forwardCalls_.load(); }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  uint32_t kind_;
  double scale_;
  double offset_;
  mutable std::atomic<uint64_t> forwardCalls_{0};
};

}  // namespace qe_test
