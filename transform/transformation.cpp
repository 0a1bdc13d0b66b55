#include "qeengine/transformation.h"

#include <cmath>
#include <limits>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "transform/table_moments.h"
#include "transform/table_stream.h"
#include "transform/transform_constants.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void Report(bool* outOfRange, bool value) {
  if (outOfRange != nullptr) *outOfRange = value;
}

// A consistent axis: nothing at all, or n >= 1 finite, ascending breakpoints
// (ties allowed) with one line per interval. An ordered search over keys that
// are NaN or out of order would be undefined, so nothing else reaches the
// classifiers.
template <class T>
bool IsConsistentAxis(const std::vector<T>& breakpoints, size_t lines) {
  if (breakpoints.empty()) return lines == 0;
  if (lines + 1 != breakpoints.size()) return false;
  for (size_t i = 0; i < breakpoints.size(); ++i) {
    if (!std::isfinite(breakpoints[i])) return false;
    if (i > 0 && !(breakpoints[i - 1] <= breakpoints[i])) return false;
  }
  return true;
}

// Inserts the interior breakpoints 1 .. n - 2 and builds the classifier.
template <class T>
void BuildClassifier(IntervalClassifier<T>& classifier, const std::vector<T>& breakpoints) {
  classifier.Clear();
  for (size_t i = 1; i + 1 < breakpoints.size(); ++i) classifier.Insert(breakpoints[i]);
  classifier.Build();
}

// The interval of key, or -1 when there is no usable one (lookup not built,
// key not finite, or lines changed since the lookup was built).
template <class T>
int64_t IntervalOf(const IntervalClassifier<T>& classifier, T key, size_t lines, size_t breakpoints) {
  const int64_t i = classifier.Lookup(key);
  if (i < 0 || static_cast<uint64_t>(i) >= lines || breakpoints == 0) return -1;
  return i;
}

}  // namespace

Transformation::Transformation(bool extrapolate) : extrapolate(extrapolate), positiveData(false) {}

Transformation::Transformation(const Transformation& other) = default;

Transformation& Transformation::operator=(const Transformation& other) {
  if (this != &other) {
    Normalizer::operator=(other);
    extrapolate = other.extrapolate;
    positiveData = other.positiveData;
    coefZtoY = other.coefZtoY;
    massiveZ = other.massiveZ;
    classifyZ = other.classifyZ;
    coefYtoZ = other.coefYtoZ;
    massiveY = other.massiveY;
    classifyY = other.classifyY;
  }
  return *this;
}

Transformation::~Transformation() = default;

QENormalizerTypeEnum Transformation::GetNormalizerType() const { return QENormalizerTypeNone; }

double Transformation::Normalize(double x, bool* outOfRange) const {
  const int64_t i = IntervalOf(classifyZ, x, coefZtoY.size(), massiveZ.size());
  if (i < 0) {
    Report(outOfRange, true);
    return kNaN;
  }
  bool clamped = false;
  if (!extrapolate) {
    // A clamped value keeps the interval found for it: the end line is
    // evaluated at the end breakpoint.
    if (x < massiveZ.front()) {
      x = massiveZ.front();
      clamped = true;
    } else if (x > massiveZ.back()) {
      x = massiveZ.back();
      clamped = true;
    }
  }
  Report(outOfRange, clamped);
  const NormalizerGaussian_AB& line = coefZtoY[static_cast<size_t>(i)];
  return line.a * x + line.b;
}

double Transformation::Normalize_1(double y, bool* outOfRange) const {
  const int64_t i = IntervalOf(classifyY, static_cast<float>(y), coefYtoZ.size(), massiveY.size());
  if (i < 0) {
    Report(outOfRange, true);
    return kNaN;
  }
  bool clamped = false;
  if (!extrapolate) {
    if (y < massiveY.front()) {
      y = massiveY.front();
      clamped = true;
    } else if (y > massiveY.back()) {
      y = massiveY.back();
      clamped = true;
    }
  }
  Report(outOfRange, clamped);
  const NormalizerGaussian_AB& line = coefYtoZ[static_cast<size_t>(i)];
  return line.a * y + line.b;
}

float Transformation::getDf(double x) const {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (std::isnan(x) || massiveZ.empty()) return nan;
  bool outOfRange = false;
  const double z = Normalize(x, &outOfRange);
  if (outOfRange) {
    if (x < massiveZ.front()) return 0;
    if (x > massiveZ.back()) return 1;
    // Reported out of range inside the table: there is no score.
    return nan;
  }
  if (!std::isfinite(z)) return nan;
  const float p = static_cast<float>(Laplace(z));
  return std::isfinite(p) ? p : nan;
}

bool Transformation::getCpb(int capability) const { return capability == 2; }

double Transformation::GetDf_1(double p) const {
  double z = Laplace_1(p);
  if (!std::isfinite(z)) z = p < 0.5 ? -qe_ns::kLargestFloat : qe_ns::kLargestFloat;
  return Normalize_1(z, nullptr);
}

void Transformation::CalculateMeanOrVariation(double* mean, double* sd, double m, double s) const {
  // Lines and breakpoints must still agree; a table changed by hand after
  // its lookups were built is treated like one without a table.
  const size_t n = coefYtoZ.size() + 1 == massiveY.size() ? massiveY.size() : 0;
  qe_ns::TableMoments(massiveY.data(), coefYtoZ.data(), n, positiveData, m, s, mean, sd);
}

int Transformation::FillClassifies() {
  InvalidateClassifiers();
  if (!IsConsistentAxis(massiveY, coefYtoZ.size()) || !IsConsistentAxis(massiveZ, coefZtoY.size())) {
    return qe_ns::kInternalResultOutOfRange;
  }
  try {
    // An axis with fewer than two breakpoints has no interval to look up.
    if (massiveY.size() >= 2) BuildClassifier(classifyY, massiveY);
    if (massiveZ.size() >= 2) BuildClassifier(classifyZ, massiveZ);
  } catch (const std::bad_alloc&) {
    InvalidateClassifiers();
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  return qe_ns::kSuccess;
}

void Transformation::TransformationClean() {
  coefZtoY.clear();
  massiveZ.clear();
  coefYtoZ.clear();
  massiveY.clear();
  InvalidateClassifiers();
}

void Transformation::InvalidateClassifiers() {
  classifyZ.Clear();
  classifyY.Clear();
}

const float* Transformation::GetMassiveY() const { return massiveY.empty() ? nullptr : massiveY.data(); }

const NormalizerGaussian_AB* Transformation::GetCoefYtoZ() const {
  return coefYtoZ.empty() ? nullptr : coefYtoZ.data();
}

unsigned Transformation::GetCountOfIntervalYtoZ() const { return static_cast<unsigned>(coefYtoZ.size()); }

void Transformation::FillIntervalCoefficients() {
  const size_t n = massiveZ.size() < massiveY.size() ? massiveZ.size() : massiveY.size();
  const size_t lines = n == 0 ? 0 : n - 1;
  coefZtoY.resize(lines);
  coefYtoZ.resize(lines);
  for (size_t i = 0; i < lines; ++i) {
    const double dZ = massiveZ[i + 1] - massiveZ[i];
    const float dY = massiveY[i + 1] - massiveY[i];  // the score step in float
    // Data -> score: flat at the mid score where the slope would overflow, and
    // where the data step is zero (0 / 0 would give a NaN line).
    if (dY > dZ * qe_ns::kLargestFloat || !(dZ > 0)) {
      coefZtoY[i] = {0, (massiveY[i + 1] + massiveY[i]) * 0.5};
    } else {
      const double a = dY / dZ;
      coefZtoY[i] = {a, massiveY[i] - massiveZ[i] * a};
    }
    // Score -> data: a score step below 1e-5 maps the interval to its data
    // midpoint.
    if (dY * qe_ns::kLargestFloat >= dZ && dY >= 1e-5) {
      const double a = dZ / dY;
      coefYtoZ[i] = {a, massiveZ[i] - massiveY[i] * a};
    } else {
      coefYtoZ[i] = {0, (massiveZ[i + 1] + massiveZ[i]) * 0.5};
    }
  }
}

int Transformation::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  using qe_ns::kStreamMismatch;
  const bool reading = cursor != nullptr && (mode & qe_ns::kStreamRead) != 0;
  if (!qe_ns::SaveLoadTag("Transformation", cursor, size, mode)) return kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(3, cursor, size, mode)) return kStreamMismatch;
  // From here on a read changes the arrays: the lookups are rebuilt at the
  // end, and stay not built when the read stops early.
  if (reading) InvalidateClassifiers();
  const bool stored = qe_ns::SaveLoadBool(extrapolate, cursor, size, mode);
  if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
  if (reading) extrapolate = stored;

  // Each axis: its lines, then breakpoints = lines + 1 (or none at all),
  // finite and ascending.
  if (int code = qe_ns::SaveLoadLineVector(coefZtoY, cursor, size, mode)) return code;
  if (int code = qe_ns::SaveLoadDoubleVector(massiveZ, uint64_t{coefZtoY.size()} + 1, coefZtoY.empty(), cursor, size,
                                             mode)) {
    return code;
  }
  if (reading && !IsConsistentAxis(massiveZ, coefZtoY.size())) return kStreamMismatch;
  if (int code = qe_ns::SaveLoadLineVector(coefYtoZ, cursor, size, mode)) return code;
  if (int code = qe_ns::SaveLoadFloatVector(massiveY, uint64_t{coefYtoZ.size()} + 1, coefYtoZ.empty(), cursor, size,
                                            mode)) {
    return code;
  }
  if (reading && !IsConsistentAxis(massiveY, coefYtoZ.size())) return kStreamMismatch;
  if (reading) return FillClassifies();
  return qe_ns::kSuccess;
}
