#include "qeengine/normalizer_direct.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "transform/chord_fit.h"
#include "transform/table_stream.h"
#include "transform/transform_constants.h"

namespace {

constexpr float kLargestFloat = std::numeric_limits<float>::max();

// One record of the construction: value, cumulative probability and its
// normal score (single precision, as the score axis).
struct ScoredPoint {
  double z;
  double p;
  float y;
};

// The score of probability p: its standard normal quantile rounded to float;
// probabilities at (or beyond) 0 and 1 sit at minus and plus the largest
// float.
float ScoreOf(double p) {
  const float y = static_cast<float>(Laplace_1(p));
  if (std::isfinite(y)) return y;
  return p < 0.5 ? -kLargestFloat : kLargestFloat;
}

ScoredPoint Scored(const NormalizerDirect_ZP& point) { return {point.z, point.p, ScoreOf(point.p)}; }

// Whether the inner record cur between prev and next adds nothing to the
// table: it does not raise the score or the value, or the probability span
// around it is at most 5e-5 (unless a neighbour sits at an end of the score
// axis).
bool DropsInnerRecord(const ScoredPoint& prev, const ScoredPoint& cur, const ScoredPoint& next) {
  if (prev.y >= cur.y && cur.y >= next.y) return true;
  if (prev.z >= cur.z && cur.z >= next.z) return true;
  if (std::fabs(prev.y) == kLargestFloat || std::fabs(next.y) == kLargestFloat) return false;
  return next.p - prev.p <= 5e-5;
}

}  // namespace

NormalizerDirectBasic::NormalizerDirectBasic() : Transformation(false) {}
NormalizerDirectBasic::NormalizerDirectBasic(const NormalizerDirectBasic& other) = default;
NormalizerDirectBasic& NormalizerDirectBasic::operator=(const NormalizerDirectBasic& other) {
  if (this != &other) {
    Transformation::operator=(other);
    scoreAtBreakpoint = other.scoreAtBreakpoint;
  }
  return *this;
}
NormalizerDirectBasic::~NormalizerDirectBasic() = default;

QENormalizerTypeEnum NormalizerDirectBasic::GetNormalizerType() const { return QENormalizerTypeNone; }

double NormalizerDirectBasic::Normalize(double x, bool* outOfRange) const {
  const int64_t found = classifyZ.Lookup(x);
  if (found < 0 || static_cast<uint64_t>(found) >= coefZtoY.size() || massiveZ.empty()) {
    if (outOfRange != nullptr) *outOfRange = true;
    return std::numeric_limits<double>::quiet_NaN();
  }
  const size_t i = static_cast<size_t>(found);
  bool clamped = false;
  if (!extrapolate) {
    if (x < massiveZ.front()) {
      x = massiveZ.front();
      clamped = true;
    } else if (x > massiveZ.back()) {
      x = massiveZ.back();
      clamped = true;
    }
  }
  if (outOfRange != nullptr) *outOfRange = clamped;
  // A data breakpoint may carry a probability step (tied or heavy values):
  // its own score is the score of the middle of that step.
  if (scoreAtBreakpoint.size() == massiveZ.size()) {
    if (x == massiveZ[i]) return scoreAtBreakpoint[i];
    if (x == massiveZ.back()) return scoreAtBreakpoint.back();
  }
  const NormalizerGaussian_AB& line = coefZtoY[i];
  return line.a * x + line.b;
}

int NormalizerDirectBasic::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  using qe_ns::kStreamMismatch;
  if (!qe_ns::SaveLoadTag("NormalizerDirectBasic", cursor, size, mode)) return kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(2, cursor, size, mode)) return kStreamMismatch;
  if (int code = Transformation::SaveLoad(cursor, size, mode)) return code;
  // One score per data breakpoint.
  const int code = qe_ns::SaveLoadFloatVector(scoreAtBreakpoint, massiveZ.size(), false, cursor, size, mode);
  if (code != 0 && cursor != nullptr && (mode & qe_ns::kStreamRead) != 0) InvalidateClassifiers();
  return code;
}

int NormalizerDirectBasic::ConstructTransform(const NormalizerDirect_ZP* e, unsigned count) {
  const unsigned N = count;
  if (N < 2) return qe_ns::kUnusableInput;
  TransformationClean();
  scoreAtBreakpoint.clear();
  try {
    const double eps = (e[N - 1].z - e[0].z) * 1e-10;
    ScoredPoint prev = Scored(e[0]);
    massiveZ.push_back(prev.z);
    massiveY.push_back(prev.y);
    ScoredPoint cur = Scored(e[1]);
    ScoredPoint next = cur;
    unsigned i = 0;  // cur is e[i + 1], next e[i + 2]
    for (;;) {
      // Skip inner records that add nothing; the last record is never dropped.
      while (i + 2 < N) {
        next = Scored(e[i + 2]);
        if (!DropsInnerRecord(prev, cur, next)) break;
        cur = next;
        ++i;
      }
      // The segment from prev to cur, subdivided until the normal curve is
      // linear within tolerance on each piece.
      for (;;) {
        ScoredPoint q = cur;
        if (cur.y > prev.y && cur.z > prev.z) {
          for (;;) {
            bool accepted = false;
            if (int status = qe_ns::ChordFitTest(&qe_ns::kStandardNormalKernel, 1, prev.y, prev.p, q.y, q.p,
                                                 accepted)) {
              InvalidateClassifiers();
              return status;
            }
            if (accepted) break;
            // Three quarters of the way in score, computed in float; the
            // value follows the probability linearly along the segment.
            const float shorter = prev.y + 0.75f * (q.y - prev.y);
            // A step that no longer moves in float cannot be split further.
            if (shorter == q.y) break;
            q.y = shorter;
            q.p = Laplace(q.y);
            q.z = prev.z + (cur.z - prev.z) / (cur.p - prev.p) * (q.p - prev.p);
          }
        }
        if (q.z > prev.z) {
          const double a = (prev.y >= q.y || q.z < prev.z + eps)
                               ? 0.0
                               : (static_cast<double>(q.y) - prev.y) / (q.z - prev.z);
          // The intercept from the end nearer zero, for accuracy.
          const ScoredPoint& at = std::fabs(q.z) >= std::fabs(prev.z) ? prev : q;
          coefZtoY.push_back({a, at.y - a * at.z});
          massiveZ.push_back(q.z);
        }
        if (q.y > prev.y) {
          const double a = prev.z >= q.z ? 0.0 : (q.z - prev.z) / (static_cast<double>(q.y) - prev.y);
          const ScoredPoint& at = std::fabs(q.y) >= std::fabs(prev.y) ? prev : q;
          coefYtoZ.push_back({a, at.z - a * at.y});
          massiveY.push_back(q.y);
        }
        prev = q;
        if (!(cur.y > q.y)) break;
      }
      prev = cur;
      if (i + 2 >= N) break;
      cur = next;
      ++i;
    }
    if (massiveZ.size() < 3 || massiveY.size() < 3) return qe_ns::kVarianceZero;

    // The score at each data breakpoint: the middle probability between the
    // lines meeting there.
    scoreAtBreakpoint.resize(massiveZ.size());
    const size_t last = massiveZ.size() - 1;
    for (size_t k = 0; k <= last; ++k) {
      const double z = massiveZ[k];
      const double lower = k == 0 ? massiveY.front() : coefZtoY[k - 1].a * z + coefZtoY[k - 1].b;
      const double upper = k == last ? massiveY.back() : coefZtoY[k].a * z + coefZtoY[k].b;
      scoreAtBreakpoint[k] = static_cast<float>(Laplace_1((Laplace(lower) + Laplace(upper)) / 2));
    }
  } catch (const std::bad_alloc&) {
    InvalidateClassifiers();
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  return FillClassifies();
}

NormalizerDirect::NormalizerDirect() = default;
NormalizerDirect::NormalizerDirect(const NormalizerDirect& other) = default;
NormalizerDirect& NormalizerDirect::operator=(const NormalizerDirect& other) = default;
NormalizerDirect::~NormalizerDirect() = default;
QENormalizerTypeEnum NormalizerDirect::GetNormalizerType() const { return QENormalizerTypeDirect; }
bool NormalizerDirect::getCpb(int) const { return false; }

NormalizerDirectLine::NormalizerDirectLine() = default;
NormalizerDirectLine::NormalizerDirectLine(const NormalizerDirectLine& other) = default;
NormalizerDirectLine& NormalizerDirectLine::operator=(const NormalizerDirectLine& other) = default;
NormalizerDirectLine::~NormalizerDirectLine() = default;
QENormalizerTypeEnum NormalizerDirectLine::GetNormalizerType() const { return QENormalizerTypeDirectLine; }

int NormalizerDirectLine::NormalizerDirectLineInit(unsigned n, const NormalizerDirect_ZP* pairs,
                                                   const volatile int32_t& cancel) {
  if (n < 2 || pairs == nullptr) return qe_ns::kUnusableInput;
  // Records 1 .. n hold the pairs; 0 and n + 1 are the ends at probability
  // 0 and 1.
  std::unique_ptr<NormalizerDirect_ZP[]> buffer(new (std::nothrow) NormalizerDirect_ZP[size_t{n} + 2]);
  if (!buffer) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
    // A weight that is negative or not a number; a value that is not finite
    // (it could not be ordered).
    if (!(pairs[i].p >= 0)) return qe_ns::kNormalScoreZeroWeights;
    if (!std::isfinite(pairs[i].z)) return qe_ns::kUnusableInput;
    buffer[i + 1] = pairs[i];
  }
  return NormalizerDirectProcess(n, buffer.get());
}

int NormalizerDirectLine::NormalizerDirectProcess(unsigned n, NormalizerDirect_ZP* e) {
  std::sort(e + 1, e + n + 1, [](const NormalizerDirect_ZP& a, const NormalizerDirect_ZP& b) {
    return a.z < b.z || (a.z == b.z && a.p < b.p);
  });
  e[0] = {e[1].z, 0.0};
  e[n + 1] = {e[n].z, 1.0};
  // Cumulative weights, summed in value order.
  for (unsigned k = 2; k <= n; ++k) e[k].p += e[k - 1].p;
  const double W = e[n].p;
  // Without a positive, finite total there are no probabilities.
  if (!(W > 0) || !std::isfinite(W)) return qe_ns::kNormalScoreZeroWeights;
  for (unsigned k = 1; k < n; ++k) e[k].p /= W;
  e[n].p = 1.0;
  // Mid-probabilities: p(k) = (C(k - 1) + C(k)) / 2, from the top down so
  // that C(k - 1) is still unchanged.
  for (unsigned k = n; k >= 1; --k) e[k].p = (e[k - 1].p + e[k].p) / 2;
  return ConstructTransform(e, n + 2);
}
