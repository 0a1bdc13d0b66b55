/*
 * Reads values from a planar data set and passes them through a stack of wrappers, each adding a
 * transformation, a description or nothing. A read goes down through `next` to the storage and is
 * transformed on the way back up, while the status object follows a parallel chain, one link per
 * wrapper. A non-zero code from below is returned unchanged. The logarithm and score wrappers
 * apply only their own step in forward and back transformations; the trend and mean wrappers hand
 * those on. Each AddState writes its own tag before the wrapped state, so the keeper receives the
 * whole stack from the outside in.
 */
#include "support/kriging_modificators.h"

#include <cmath>
#include <limits>
#include <utility>

#include "qeengine/stream_saver_keeper.h"

namespace qe_test {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kTransformationProblem = 36;

// The status of the wrapped modificator in the chain status of `status`.
sb_ns::BaseClassStatus* NextStatus(sb_ns::BaseClassStatus* status) {
  // A null status, or one of another type, yields null for the wrapped modificator. The chain then
  // simply ends, and the modificators here never read the status themselves.
  auto* chain = dynamic_cast<qe_ns::DataModificatorStatus*>(status);
  return chain != nullptr ? chain->nextStatus : nullptr;
}

}  // namespace

StorageValueModificator::StorageValueModificator(const qe_ns::DataStorage2D* data, uint32_t layer) : data_(data) {
  layerKey = layer;
}

void StorageValueModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  unsigned char digest[16];
  // The exception leaves before this class adds its tag, but wrappers above have already added
  // theirs, so a catcher may hold a partly filled keeper.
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

// Returns 0 even for an unreadable record: the failure travels as NaN, which the logarithmic
// wrappers above turn into code 36. The last argument is ignored because a stored value does not
// depend on other records.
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

// Leaves the record as it came; the back-transformed fields are not filled in here.
int StorageValueModificator::BackTransformPrediction(sb_ns::BaseClassStatus*,
                                                     qe_ns::ModificatorPredictionRecord&) const {
  return 0;
}

// `wrapped` must be a non-null heap object that nobody else deletes. `owned_` controls its
// lifetime and `next` is the pointer the calls go through, so the two must keep naming the same
// object.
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
  // The comparison is also false for NaN, so an unreadable record and a value of zero or less end
  // alike.
  return z > 0.0 ? std::log(z) : kNaN;
}

// `value` is written only on success; on either error return the caller's variable keeps its old
// content.
int LogModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                   int64_t withoutRecord) const {
  double z = kNaN;
  if (int code = next->GetValueStatus(NextStatus(status), record, z, withoutRecord)) return code;
  if (!(z > 0.0)) return kTransformationProblem;
  value = std::log(z);
  return 0;
}

// Takes a raw value and applies the logarithm alone, without asking `next`, so a transformation
// further down is not included.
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

// Uses the lognormal moments. With prediction 0 and standard error 1, v is 1, the mean is exp(0.5)
// = 1.649 and the standard error is 1.649 * sqrt(1.718) = 2.161. expm1 keeps the digits that
// exp(v) - 1 would lose for a small v.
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
  // The degree enters the state, so two stacks that differ only in trend degree add different
  // contents.
  keeper->AddInt32(static_cast<uint32_t>(description_.GetDegree()));
  next->AddState(keeper);
}

int TrendModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                     int64_t withoutRecord) const {
  // Even a pure pass-through must step the status down one link; otherwise the wrapped modificator
  // would be given the status that belongs to this one.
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

// ---- the transformations of disjunctive kriging ----

namespace {

// Standard normal distribution function. erfc keeps relative accuracy far in the lower tail, where
// 1 + erf would cancel to zero.
double Phi(double z) { return std::isinf(z) ? (z > 0 ? 1.0 : 0.0) : 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double Density(double z) { return std::isinf(z) ? 0.0 : std::exp(-z * z / 2.0) / std::sqrt(2.0 * M_PI); }
// The infinite case needs its own branch, since infinity times a zero density would be NaN while
// the limit is 0.
double ZDensity(double z) { return std::isinf(z) ? 0.0 : z * Density(z); }

}  // namespace

PiecewiseLinearDescription::PiecewiseLinearDescription(int32_t kind, std::vector<double> pieces,
                                                       std::vector<float> abscissas)
    : kind_(kind), pieces_(std::move(pieces)), abscissas_(std::move(abscissas)) {}

// `a` must be positive, as it divides the breakpoints. One piece with slope 2 and intercept 3 at a
// = 1.5 gives b = 3, c = 3, p = 1 and g = zg = 0, so mean 3, square 18 and a result of sqrt(18 -
// 9) = 3, which is slope times a.
double PiecewiseLinearDescription::GetValue(double a, double) const {
  // E[z] and E[z^2] over the pieces, with u = y / a standard normal: piece j
  // is A + B u between its ends l and h.
  const size_t n = pieces_.size() / 2;
  double mean = 0.0, square = 0.0;
  for (size_t j = 0; j < n; ++j) {
    // The first and last pieces run to infinity, so together the pieces cover the whole
    // distribution and the p terms sum to 1.
    const double l = j == 0 ? -INFINITY : abscissas_[j] / a;
    const double h = j + 1 == n ? INFINITY : abscissas_[j + 1] / a;
    const double b = pieces_[2 * j] * a;
    const double c = pieces_[2 * j + 1];
    // p, g and p + zg are the integrals of 1, u and u^2 against the normal density between l and
    // h.
    const double p = Phi(h) - Phi(l);
    const double g = Density(l) - Density(h);
    const double zg = ZDensity(l) - ZDensity(h);
    mean += c * p + b * g;
    square += c * c * p + 2.0 * c * b * g + b * b * (p + zg);
  }
  // Rounding can push the difference slightly below zero when the transformation is almost flat;
  // the test keeps sqrt from returning NaN.
  const double v = square - mean * mean;
  return v > 0.0 ? std::sqrt(v) : 0.0;
}

// Needs at least one piece. A breakpoint belongs to the piece on its right: with pieces (1, 0) and
// (2, -1) and breakpoint 1, y = 3 selects the second piece and gives -1 + 2 * 3 = 5.
double PiecewiseLinearDescription::Forward(double y) const {
  const size_t n = pieces_.size() / 2;
  size_t j = 0;
  while (j + 1 < n && y >= abscissas_[j + 1]) ++j;
  return pieces_[2 * j + 1] + pieces_[2 * j] * y;
}

// Finds the piece by comparing z with each breakpoint's image under the piece on its left. In the
// example of Forward, 5 >= 1 moves to the second piece and (5 + 1) / 2 = 3 returns the score. NaN
// fails the comparison and stays NaN.
double PiecewiseLinearDescription::Inverse(double z) const {
  const size_t n = pieces_.size() / 2;
  size_t j = 0;
  while (j + 1 < n && z >= pieces_[2 * j + 1] + pieces_[2 * j] * abscissas_[j + 1]) ++j;
  return (z - pieces_[2 * j + 1]) / pieces_[2 * j];
}

ScoreModificator::ScoreModificator(qe_ns::DataModificator* wrapped, PiecewiseLinearDescription description,
                                   bool describe)
    : owned_(wrapped), description_(std::move(description)), describe_(describe) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void ScoreModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("ScoreModificator");
  keeper->AddInt32(1);
  next->AddState(keeper);
}

// There is no domain check as in the logarithmic wrappers, because the outer pieces extend without
// limit and give a finite value outside the breakpoints a score too.
int ScoreModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                     int64_t withoutRecord) const {
  double z = kNaN;
  if (int code = next->GetValueStatus(NextStatus(status), record, z, withoutRecord)) return code;
  value = description_.Inverse(z);
  return 0;
}

int ScoreModificator::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*,
                                       int64_t, double& out) const {
  out = description_.Inverse(value);
  return 0;
}

int ScoreModificator::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = description_.Forward(value);
  return 0;
}

// The same closed form as the standard error in LogModificator, with mu as the prediction. A sigma
// of 0 gives exactly 0.
double LogarithmicDescription::GetValue(double mu, double sigma) const {
  const double v = sigma * sigma;
  return std::exp(mu + v / 2.0) * std::sqrt(std::expm1(v));
}

LogScoreModificator::LogScoreModificator(qe_ns::DataModificator* wrapped, double mu, int32_t descriptionKind)
    : owned_(wrapped), mu_(mu), description_(descriptionKind) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void LogScoreModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("LogScoreModificator");
  keeper->AddInt32(1);
  // mu shifts every value, so it has to be part of the state.
  keeper->AddDouble(mu_);
  next->AddState(keeper);
}

double LogScoreModificator::GetValue(int64_t record) const {
  const double z = next->GetValue(record);
  return z > 0.0 ? std::log(z) - mu_ : kNaN;
}

int LogScoreModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                        int64_t withoutRecord) const {
  double z = kNaN;
  if (int code = next->GetValueStatus(NextStatus(status), record, z, withoutRecord)) return code;
  if (!(z > 0.0)) return kTransformationProblem;
  value = std::log(z) - mu_;
  return 0;
}

int LogScoreModificator::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*,
                                          int64_t, double& out) const {
  if (!(value > 0.0)) return kTransformationProblem;
  out = std::log(value) - mu_;
  return 0;
}

// Undoes ForwardTransform: with mu = 0.5, a z of exp(2) has the score 1.5, and exp(1.5 + 0.5)
// restores it.
int LogScoreModificator::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = std::exp(value + mu_);
  return 0;
}

LogMeanModificator::LogMeanModificator(qe_ns::DataModificator* wrapped, double mu) : owned_(wrapped), mu_(mu) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void LogMeanModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("LogMeanModificator");
  keeper->AddInt32(1);
  // The values do not depend on mu here, but GetLogarithmicMean hands it to the caller, so it
  // still distinguishes one stack from another.
  keeper->AddDouble(mu_);
  next->AddState(keeper);
}

int LogMeanModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                       int64_t withoutRecord) const {
  return next->GetValueStatus(NextStatus(status), record, value, withoutRecord);
}

int LogMeanModificator::ForwardTransform(sb_ns::BaseClassStatus* status, double value,
                                         const qe_ns::ModificatorBlock* block, int64_t leftOut, double& out) const {
  return next->ForwardTransform(NextStatus(status), value, block, leftOut, out);
}

int LogMeanModificator::BackTransformValue(sb_ns::BaseClassStatus* status, double value, double& out) const {
  return next->BackTransformValue(NextStatus(status), value, out);
}

LocalModificator::LocalModificator(qe_ns::DataModificator* wrapped, uint32_t kind, double scale, double offset)
    : owned_(wrapped), kind_(kind), scale_(scale), offset_(offset) {
  next = wrapped;
  layerKey = wrapped->layerKey;
}

void LocalModificator::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag("LocalModificator");
  keeper->AddInt32(1);
  keeper->AddInt32(kind_);
  next->AddState(keeper);
}

int LocalModificator::GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                                     int64_t withoutRecord) const {
  return next->GetValueStatus(NextStatus(status), record, value, withoutRecord);
}

int LocalModificator::ForwardTransform(sb_ns::BaseClassStatus* status, double value,
                                       const qe_ns::ModificatorBlock* block, int64_t leftOut, double& out) const {
  // Counted before the call is passed on, so transformations that fail below are included. The
  // counter is mutable and atomic because this const method may run on several threads.
  forwardCalls_.fetch_add(1);
  return next->ForwardTransform(NextStatus(status), value, block, leftOut, out);
}

// Stops here instead of asking `next`, unlike the forward direction. Scale 2 and offset 1 turn 3
// into 7; the default arguments return the value itself.
int LocalModificator::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = scale_ * value + offset_;
  return 0;
}

}  // namespace qe_test
