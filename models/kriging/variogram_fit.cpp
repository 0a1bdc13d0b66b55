/*
 * Fits a variogram model by searching its free non-linear parameters on integer lattices and
 * solving the sills at the lattice points. FitVariogramModel checks the input and runs Fit, which
 * scans inputModel for non-finite values, lists the free parameters, trims their coarse levels and
 * hands the axes to VariogramLatticeSearch. The search calls back into EvaluateLatticePoint, which
 * turns indices into a model in the fitter's template and reads back the misfit. Scan and apply
 * must visit the free parameters in the same order, because the position in parameters is the only
 * link between them.
 */
#include "models/kriging/variogram_fit.h"

#include <bit>
#include <cmath>
#include <limits>

#include "models/kriging/empirical_variograms_sill_fitter.h"
#include "models/kriging/variogram_lattice_search.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwo = 1.4142135623730951;

// x^n by repeated squaring on the integer exponent; a negative exponent
// gives the reciprocal.
double PowerBySquaring(double x, int32_t n) {
  const bool negative = n < 0;
  // Negating in unsigned arithmetic keeps the most negative n from overflowing. For n = 5 the bits
  // 101 multiply in x and then x^4; n = 0 leaves the result at 1.
  uint32_t e = negative ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  double result = 1.0;
  double base = x;
  while (e != 0) {
    if (e & 1u) result *= base;
    base *= base;
    e >>= 1;
  }
  return negative ? 1.0 / result : result;
}

// The index fields and the step keep their defaults until SetUpAxis runs, so ValueAt is meaningful
// only after that call.
LatticeParameter NewParameter(int32_t type, double first, double last, int32_t a, int32_t b) {
  LatticeParameter p;
  p.type = type;
  p.first = first;
  p.last = last;
  p.coarseLevels = a;
  p.fineLevels = b;
  return p;
}

// The per-group value of data set g among the four values after the shift
// pairs.
double& GroupValue(CombinedSillModels& model, uint32_t g) { return model.shift[4 + g / 2][g % 2]; }
// Groups 0 to 3 map to shift[4][0], shift[4][1], shift[5][0] and shift[5][1].
double GroupValueOf(const CombinedSillModels& model, uint32_t g) { return model.shift[4 + g / 2][g % 2]; }

// Positive bounds are needed by the logarithms in LatticeLevels and the ratio in SetUpAxis. The
// order of the two is not checked; AddRangeParameter clamps the lower end instead.
bool UsableRangeBounds(double minRange, double maxRange) {
  return std::isfinite(minRange) && std::isfinite(maxRange) && minRange > 0.0 && maxRange > 0.0;
}

// The search reads the cancel flag before it calls this, so the flag is ignored here.
int32_t EvaluateCallback(double* misfit, CombinedSillModels* model, const int32_t* point, void* context,
                         CancelPointer) {
  return static_cast<Geostat2VariogramFit*>(context)->EvaluateLatticePoint(misfit, model, point);
}

void CanonicaliseCallback(int32_t* point, void* context) {
  static_cast<const Geostat2VariogramFit*>(context)->CanonicalisePoint(point);
}

}  // namespace

int32_t LatticeLevels(double x, double y) {
  if (x == y) return 0;
  // The count of one-percent steps, rounded up: from 100 to 10 it is ln 10 / ln 1.01 = 231.4, so
  // 232.
  const double steps = std::ceil(std::fabs(std::log(x) - std::log(y)) / std::log(1.01));
  // The callers keep x and y positive and finite, so steps is a modest count.
  const uint32_t k = static_cast<uint32_t>(steps);
  if (k <= 2) return 1;
  // The smallest exponent whose power of two reaches k: for k = 232, bit_width(231) is 8 and 2^8 =
  // 256. Subtracting 1 first keeps an exact power such as 256 at 8 instead of 9.
  return static_cast<int32_t>(std::bit_width(k - 1u) - 1) + 1;
}

void LatticeParameter::SetUpAxis() {
  // Only the sum of the levels enters, so moving levels from coarse to fine leaves the values on
  // the lattice unchanged.
  const int32_t n = int32_t{1} << (coarseLevels + fineLevels);
  lowIndex = 0;
  // A periodic axis drops index n, which would repeat the value at index 0. The azimuth axis with
  // 3 coarse and 7 fine levels has n = 1024 and scans 0, 128, ..., 896, one sample every 22.5
  // degrees.
  highIndex = type == 0 ? n - 1 : n;
  scanStart = 0;
  scanStep = int32_t{1} << fineLevels;
  scanEnd = type == 0 ? ((int32_t{1} << coarseLevels) - 1) * scanStep : (int32_t{1} << coarseLevels) * scanStep;
  // For type 2 the step is a ratio, below 1 when last is smaller than first, chosen so that first
  // * step^n arrives at last.
  step = type == 2 ? std::pow(last / first, 1.0 / n) : (last - first) / n;
}

double LatticeParameter::ValueAt(int32_t index) const {
  switch (type) {
    case 0:
    case 1:
      return first + index * step;
    case 2:
      return first * PowerBySquaring(step, index);
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

Geostat2VariogramFit::Geostat2VariogramFit(SillFitter* sillFitter, const CombinedSillModels& input, double minimum,
                                           double maximum)
    : minRange(minimum), maxRange(maximum), fitter(sillFitter), inputModel(input) {}

int32_t Geostat2VariogramFit::AddRangeParameter() {
  if (!UsableRangeBounds(minRange, maxRange)) return kInputValueOutOfRange;
  const double first = maxRange * rangeScale;
  // The lattice runs from the longest range down. A minRange above first is clamped to it, which
  // makes both ends equal and gives zero levels.
  const double last = std::max(kLatticeFloor, std::min(minRange, first));
  const int32_t levels = LatticeLevels(first, last);
  // Bounds of 100 and 10 with rangeScale 1 need 8 levels: 3 coarse and 5 fine, so the scan visits
  // every 32nd of 256 intervals.
  const int32_t a = std::min(levels, 3);
  parameters.push_back(NewParameter(2, first, last, a, std::min(levels - a, 16)));
  return kSuccess;
}

// Whether a parameter is free is read from inputModel, not from target, whose gaps are being
// filled in. An apply that returns an error leaves target partly written.
int32_t Geostat2VariogramFit::ScanOrApply(CombinedSillModels* target, const int32_t* indices) {
  const bool scan = target == nullptr;
  if (scan) {
    parameters.clear();
    anisotropyTriples.clear();
  } else {
    *target = inputModel;
  }
  size_t p = 0;
  // Takes one value per free parameter in the order the scan appended them. A branch that appends
  // without a matching next() would move the later values onto the wrong parameters.
  auto next = [&]() {
    const double value = parameters[p].ValueAt(indices[p]);
    ++p;
    return value;
  };

  for (size_t c = 0; c < inputModel.components.size(); ++c) {
    const CovarianceModelComponent& in = *inputModel.components[c].model;
    // The target's model is already a clone of the input's (the assignment
    // above clones every component); the lattice values are written into it.
    CovarianceModelComponent* out = scan ? nullptr : target->components[c].model;
    if ((in.kind == KBessel || in.kind == JBessel) && !std::isfinite(in.shape)) {
      if (scan) {
        parameters.push_back(NewParameter(2, 0.01, 10.0, 3, 7));
      } else {
        out->shape = next();
      }
    }
    if (in.kind == Stable && !std::isfinite(in.power)) {
      if (scan) {
        parameters.push_back(NewParameter(1, 0.2, 2.0, 3, 7));
      } else {
        out->power = next();
      }
    }
    const int32_t rangeKind = in.GetRangeKind();
    if (rangeKind == 1 && !std::isfinite(in.range)) {
      if (scan) {
        const int32_t code = AddRangeParameter();
        if (code != kSuccess) return code;
      } else {
        const double r = next();
        out->range = r;
        // With a single range this field is its reciprocal and has to change with it.
        out->inverseRange = 1.0 / r;
      }
    }
    if (rangeKind == 2) {
      const bool freeMajor = !std::isfinite(in.range);
      // With two ranges the same field holds the second range itself, not a reciprocal: it is
      // filled from a range lattice and compared with range directly.
      const bool freeMinor = !std::isfinite(in.inverseRange);
      const bool freeAzimuth = !std::isfinite(in.azimuth);
      if (scan) {
        if (freeMajor) {
          const int32_t code = AddRangeParameter();
          if (code != kSuccess) return code;
        }
        if (freeMinor) {
          const int32_t code = AddRangeParameter();
          if (code != kSuccess) return code;
        }
        if (freeAzimuth) parameters.push_back(NewParameter(0, 0.0, 180.0, 3, 7));
        // CanonicalisePoint exchanges the ranges and turns the azimuth together, which is possible
        // only if all three are free. They were just appended, so they are the last three
        // positions.
        if (freeMajor && freeMinor && freeAzimuth) {
          const int32_t n = static_cast<int32_t>(parameters.size());
          anisotropyTriples.push_back({n - 3, n - 2, n - 1});
        }
      } else {
        if (freeMajor) out->range = next();
        if (freeMinor) out->inverseRange = next();
        if (freeAzimuth) out->azimuth = next();
        // Applied only when both ranges come from the lattice. At a ratio of 3, ranges 90 and 30
        // pass, while 90 and 25 fail because 90 > 75.
        if (freeMajor && freeMinor &&
            (out->inverseRange > maxRangeRatio * out->range || out->range > maxRangeRatio * out->inverseRange)) {
          return kIncorrectParameters;
        }
        ComputeAnisotropyMetric(out->range, out->inverseRange, out->azimuth, out->metric);
      }
    }
  }

  // Data set 0 is the reference of the relative shifts.
  if (!scan) {
    target->shift[0][0] = 0.0;
    target->shift[0][1] = 0.0;
  }
  const uint32_t groups = std::min<uint32_t>(inputModel.nGroups, 4);
  // Group 0 has a shift to search only under singleShift; otherwise it keeps the zero pair written
  // above.
  for (uint32_t g = inputModel.singleShift ? 0 : 1; g < groups; ++g) {
    const bool finiteX = std::isfinite(inputModel.shift[g][0]);
    const bool finiteY = std::isfinite(inputModel.shift[g][1]);
    // A shift is searched as an angle and a magnitude, so one coordinate cannot stay fixed while
    // the other is free.
    if (finiteX != finiteY) return kUnspecifiedError;
    if (finiteX) continue;
    if (scan) {
      // A model without a free range gets here without AddRangeParameter having tested the bounds.
      if (!UsableRangeBounds(minRange, maxRange)) return kInputValueOutOfRange;
      parameters.push_back(NewParameter(0, 0.0, kTwoPi, 4, 6));
      const double first = std::max(kLatticeFloor, maxRange);
      // The magnitude reaches down to a hundredth of minRange: bounds of 100 and 10 give a lattice
      // from 100 to 0.1. Being geometric, it never takes the value zero.
      const double last = std::max(kLatticeFloor, std::min(maxRange, 0.01 * minRange));
      const int32_t levels = LatticeLevels(first, last);
      const int32_t a = std::min(levels, 4);
      parameters.push_back(NewParameter(2, first, last, a, std::min(levels - a, 16)));
    } else {
      const double alpha = next();
      const double magnitude = next();
      target->shift[g][0] = magnitude * std::cos(alpha);
      target->shift[g][1] = magnitude * std::sin(alpha);
    }
  }
  for (uint32_t g = 0; g < groups; ++g) {
    if (std::isfinite(GroupValueOf(inputModel, g))) continue;
    if (scan) {
      // The lattice holds the square root of the group value, so the value itself spans 0 to 2
      // with closer spacing near 0. Index 256 of 512 gives 0.7071, squared 0.5.
      parameters.push_back(NewParameter(1, 0.0, kSqrtTwo, 3, 6));
    } else {
      const double v = next();
      GroupValue(*target, g) = v * v;
    }
  }
  return kSuccess;
}

// The model has to be in the fitter's template before FitSills runs, and the results are read from
// the fitter afterwards. Null indices are allowed when parameters is empty, since no lattice value
// is then fetched.
int32_t Geostat2VariogramFit::EvaluateLatticePoint(double* misfit, CombinedSillModels* out, const int32_t* indices) {
  const int32_t code = ScanOrApply(&fitter->templateModel, indices);
  // Reported as a success with an infinite misfit, so the search passes over the point; an error
  // code would end the whole search. No sills are fitted and evaluations does not count it.
  if (code == kIncorrectParameters) {
    *misfit = kInfinity;
    return kSuccess;
  }
  if (code != kSuccess) return code;
  ++evaluations;
  if (!fitter->FitSills()) return kNotEnoughMemory;
  *misfit = fitter->bestMisfit;
  if (out != nullptr) *out = fitter->bestModel;
  return kSuccess;
}

void Geostat2VariogramFit::CanonicalisePoint(int32_t* indices) const {
  for (const auto& triple : anisotropyTriples) {
    const int32_t major = triple[0];
    const int32_t minor = triple[1];
    const int32_t azimuth = triple[2];
    // Range lattices run downward: a smaller index is a longer range.
    if (indices[minor] < indices[major]) {
      // Exchanging indices exchanges the ranges exactly, because both axes were built from the
      // same bounds and have the same total of levels.
      std::swap(indices[minor], indices[major]);
      const LatticeParameter& axis = parameters[static_cast<size_t>(azimuth)];
      const int32_t levels = axis.coarseLevels + axis.fineLevels;
      // Flipping the top bit moves the index by half the period, with no wrap to handle. With 10
      // levels, index 100 becomes 612, or 17.58 degrees becomes 107.58.
      if (levels >= 1) indices[azimuth] ^= int32_t{1} << (levels - 1);
    }
  }
}

void Geostat2VariogramFit::ApplyLevelBudget() {
  for (;;) {
    int32_t sum = 0;
    int32_t largest = 1;
    for (const LatticeParameter& p : parameters) {
      sum += p.coarseLevels;
      largest = std::max(largest, p.coarseLevels);
    }
    // All parameters at the largest count drop together: coarse levels 3, 3, 3, 4, 4 sum to 17,
    // become five 3s (15), then five 2s (10), and the loop ends. Stopping at a largest of 1 keeps
    // any count from going negative.
    if (sum <= 12 || largest <= 1) return;
    for (LatticeParameter& p : parameters) {
      if (p.coarseLevels == largest) {
        --p.coarseLevels;
        ++p.fineLevels;
      }
    }
  }
}

// Kinds and powers come from fittedModel, because a free Stable power is known only after the
// search. The nugget sills come from inputModel, where a non-finite value still marks a free sill.
bool Geostat2VariogramFit::NuggetFloorApplies() const {
  if (inputModel.singleShift) return false;
  bool smooth = false;
  for (const SillModel& component : fittedModel.components) {
    const CovarianceModelComponent& m = *component.model;
    if (m.kind == Gaussian || m.kind == RationalQuadratic || (m.kind == Stable && m.power > 1.99)) smooth = true;
  }
  if (!smooth) return false;
  const int32_t k = inputModel.FindFirstWithoutRange();
  if (k < 0) return false;
  const SillModel& nugget = inputModel.components[static_cast<size_t>(k)];
  for (uint32_t v = 0; v < std::min<uint32_t>(inputModel.nVariables, 4); ++v) {
    // One fixed diagonal sill is enough to rule out the floor.
    if (std::isfinite(nugget.sill[v][v])) return false;
  }
  return true;
}

int32_t Geostat2VariogramFit::Fit(CancelPointer cancel) {
  int32_t code = ScanOrApply(nullptr, nullptr);
  if (code != kSuccess) return code;
  // Must precede SetUpAxis, which derives the scan step from the final split of levels.
  ApplyLevelBudget();
  if (!parameters.empty()) {
    VariogramLatticeSearch search(EvaluateCallback, CanonicaliseCallback, this);
    try {
      for (LatticeParameter& p : parameters) {
        p.SetUpAxis();
        LatticeAxis axis;
        axis.wrap = p.type == 0;
        axis.lowIndex = p.lowIndex;
        axis.highIndex = p.highIndex;
        axis.scanStart = p.scanStart;
        axis.scanEnd = p.scanEnd;
        axis.scanStep = p.scanStep;
        search.AddAxis(axis);
      }
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
    // Run takes the flag by reference, so a null cancel needs a zero that outlives the call.
    static const volatile int32_t kNeverRaised = 0;
    code = search.Run(fittedModel, cancel != nullptr ? *cancel : kNeverRaised);
    if (code != kSuccess) return code;
  } else {
    // With no lattice to search, one evaluation is the whole fit. The flag is read here because
    // EvaluateLatticePoint does not read it.
    if (IsFlagRaised(cancel)) return kCancelled;
    double misfit = kInfinity;
    code = EvaluateLatticePoint(&misfit, &fittedModel, nullptr);
    if (code != kSuccess) return code;
    // A model that cannot be evaluated on the data is no fit.
    if (!std::isfinite(misfit)) return kNoValidSemivariogram;
  }
  if (NuggetFloorApplies()) fittedModel.ApplyNuggetFloor();
  return kSuccess;
}

namespace {

// Tests the ranges only where they are fixed: a non-finite range is free and passes, while a
// finite one must be positive.
bool UsableFixedComponent(const CovarianceModelComponent& m) {
  if ((m.kind == KBessel || m.kind == JBessel) && std::isfinite(m.shape) && !m.IsAllParametersDefined()) return false;
  const int32_t rangeKind = m.GetRangeKind();
  if (rangeKind == 1 && std::isfinite(m.range) && !(m.range > 0.0)) return false;
  if (rangeKind == 2) {
    if (std::isfinite(m.range) && !(m.range > 0.0)) return false;
    if (std::isfinite(m.inverseRange) && !(m.inverseRange > 0.0)) return false;
  }
  return true;
}

int32_t CheckModel(const Geostat2EmpiricalVariogramsBase<2>& variograms, const CombinedSillModels& model) {
  if (model.nVariables != static_cast<uint32_t>(variograms.nVariables) || model.nGroups > 4) {
    return kInputValueOutOfRange;
  }
  for (uint32_t v = 0; v < model.nVariables; ++v) {
    if (model.groupOfVariable[v] < 0 || static_cast<uint32_t>(model.groupOfVariable[v]) >= model.nGroups) {
      return kInputValueOutOfRange;
    }
  }
  // Each component takes one bit of the 32-bit masks below, and a shift by 32 or more is
  // undefined.
  if (model.components.size() > 32) return kInputValueOutOfRange;
  for (const SillModel& component : model.components) {
    if (component.model == nullptr || !UsableFixedComponent(*component.model)) return kInputValueOutOfRange;
  }
  uint32_t unionMask = 0;
  for (size_t k = 0; k < variograms.pairs.size(); ++k) {
    const VariablePair pair = variograms.pairs[k];
    uint32_t mask = 0;
    for (size_t c = 0; c < model.components.size(); ++c) {
      // A variogram whose sill is free in components 0 and 2 gets mask 101 in binary, which counts
      // as two free components.
      if (!std::isfinite(model.components[c].sill[pair.first][pair.second])) mask |= 1u << c;
    }
    if (std::popcount(mask) > kMaxFreeComponentsPerVariogram) return kInputValueOutOfRange;
    unionMask |= mask;
  }
  // The union counts distinct components, so one that is free in several variograms counts once.
  if (std::popcount(unionMask) > 16) return kInputValueOutOfRange;
  return kSuccess;
}

}  // namespace

int32_t FitVariogramModel(const Geostat2EmpiricalVariogramsBase<2>& variograms, const CombinedSillModels& initial,
                          double minRange, double maxRange, CancelPointer cancel, CombinedSillModels* fitted,
                          size_t* evaluations) {
  try {
    int32_t code = CheckEmpiricalVariograms(variograms);
    if (code == kSuccess) code = CheckModel(variograms, initial);
    if (code != kSuccess) return code;
    // Declared before fit, which keeps a pointer to it, so it is destroyed after fit.
    EmpiricalVariogramsSillFitter fitter(variograms);
    Geostat2VariogramFit fit(&fitter, initial, minRange, maxRange);
    code = fit.Fit(cancel);
    // Written even when the fit ends in an error code such as cancellation, but not when the
    // checks fail or an exception is thrown; *fitted is written only on success.
    if (evaluations != nullptr) *evaluations = fit.evaluations;
    if (code == kSuccess) *fitted = fit.fittedModel;
    return code;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
