// The two diagnostic outputs of the empirical Bayesian model at a location:
// the density of one semivariogram parameter over the merged mixture
// (BuildGraph), and the density image of the mixture's semivariogram or
// predictive-density curves with their quartile lines and the merged
// empirical semivariogram (FillDensities).
//
// Both merge on the calling thread with a status of their own and keep
// nothing: every object they make is released before they return. An
// exception (memory, the context slots running out) becomes code 2.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "models/ebk/build/adaptive_density.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "models/ebk/fit/density_grid.h"
#include "models/ebk/fit/lag_class.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/predictive_distribution.h"
#include "models/ebk/fit/variogram_kind.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/matern_tables.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Graph kinds: the parameter whose density BuildGraph draws.
constexpr unsigned kGraphNugget = 0;
constexpr unsigned kGraphPartialSill = 1;
constexpr unsigned kGraphRange = 2;
constexpr unsigned kGraphShape = 3;

// Semivariogram kinds with a bounded sill (kinds 1 to 5 have none).
bool HasSill(int32_t kind) { return kind == 0 || kind >= 6; }

bool GraphKindAllowed(unsigned graph, int32_t kind) {
  switch (graph) {
    case kGraphNugget:
    case kGraphPartialSill:
      return true;
    case kGraphRange:
      return kind == 2 || kind >= 5;
    case kGraphShape:
      return kind == 8 || kind == 11;
    default:
      return false;
  }
}

struct GraphBounds {
  double lo;
  double hi;  // NaN: open
};

// The density estimate's reflecting bounds. Nugget and partial sill of the
// kinds with a sill are fractions of the sill, bounded by 1, only when a
// transformation normalises them; without one they are data-scaled and the
// upper end is open.
GraphBounds BoundsOf(unsigned graph, int32_t kind, bool transformed) {
  if (!HasSill(kind)) {
    if (graph == kGraphRange) return {0.22872424431171762, 1.7712757556882823};  // the power exponent
    return {0.0, kNaN};
  }
  switch (graph) {
    case kGraphNugget:
    case kGraphPartialSill:
      return {0.0, transformed ? 1.0 : kNaN};
    case kGraphRange:
      return {0.0, kNaN};
    default:
      return {0.10511205190671431, 4.756828460010884};  // 2^-3.25 to 2^2.25
  }
}

// The nugget's fraction of the sill; 1 when the sill is not above the nugget.
double NuggetFraction(double nugget, double partialSill) {
  const double sill = nugget + partialSill;
  return sill > nugget ? nugget / sill : 1.0;
}

// The (nugget, partial sill) the curves use: fractions of the sill with a
// transformation; the partial sill 0 for kind 0.
std::pair<double, double> CurveSill(const EbkMergedModel& c, int32_t kind, bool transformed) {
  const double partialSill = kind == 0 ? 0.0 : c.partialSill;
  if (!transformed) return {c.nugget, partialSill};
  const double f = NuggetFraction(c.nugget, partialSill);
  return {f, 1.0 - f};
}

double GraphValue(const EbkMergedModel& c, unsigned graph, int32_t kind, bool transformed) {
  switch (graph) {
    case kGraphNugget:
    case kGraphPartialSill: {
      const auto [nugget, partialSill] = CurveSill(c, kind, transformed);
      return graph == kGraphNugget ? nugget : partialSill;
    }
    case kGraphRange:
      // The half-value scales of kinds 9 to 11 drawn as practical ranges.
      if (kind == 9) return c.parameterA * QuadraticTableLookup(0.5f);
      if (kind == 10) return c.parameterA * QuadraticTableLookup(1.0f);
      if (kind == 11) return c.parameterA * QuadraticTableLookup(static_cast<float>(c.parameterB));
      return c.parameterA;
    default:
      return c.parameterB;
  }
}

// The density at y of a value whose curve-transformed value is normal with
// the mean and 1 / standard deviation.
double FilletCurveNormalDensity(const FilletCurve<double>& curve, double y, double mean, double inverseSd) {
  double t = 0.0;
  double slope = 0.0;
  FilletCurve<double>::Evaluate(curve, y, &t, &slope);
  const double z = (t - mean) * inverseSd;
  return std::exp(-0.5 * z * z) * inverseSd * 0.3989422804014327 * slope;
}

// The curve of one component over the image's x axis.
class ComponentCurve {
 public:
  virtual ~ComponentCurve() = default;
  virtual double At(double x) const = 0;
};

class SemivariogramCurve final : public ComponentCurve {
 public:
  SemivariogramCurve(const SemivariogramGrid::Component& c, int32_t kind, bool plain)
      : c_(c), kind_(kind), plain_(plain), model_(EbkVariogramKind<double>::Make(kind, c.a, c.b)) {}
  double At(double h) const override {
    if (kind_ == 0) return c_.nugget;
    return c_.nugget + c_.partialSill * (plain_ ? model_.Semivariogram(h) : model_.SemivariogramCombined(h));
  }

 private:
  SemivariogramGrid::Component c_;
  int32_t kind_;
  bool plain_;
  EbkVariogramKind<double> model_;
};

class ValueDensityCurve final : public ComponentCurve {
 public:
  ValueDensityCurve(const PredictiveDensityGrid::Component& c, bool logarithmic) : c_(c), logarithmic_(logarithmic) {}
  double At(double y) const override {
    if (!logarithmic_) return FilletCurveNormalDensity(c_.curve, y, c_.mean, c_.inverseSd);
    if (y <= 0.0) return 0.0;
    return FilletCurveNormalDensity(c_.curve, std::log(y), c_.mean, c_.inverseSd) / y;
  }

 private:
  const PredictiveDensityGrid::Component& c_;
  bool logarithmic_;
};

// Adds weight to the five cells of a plus centred on (ix, iy) that lie in
// the rows x columns image.
void DepositPlus(std::vector<double>& image, int64_t rows, int64_t columns, int64_t ix, int64_t iy, double weight) {
  const int64_t cells[5][2] = {{ix, iy}, {ix - 1, iy}, {ix + 1, iy}, {ix, iy - 1}, {ix, iy + 1}};
  for (const auto& cell : cells) {
    if (cell[0] < 0 || cell[0] >= columns || cell[1] < 0 || cell[1] >= rows) continue;
    image[static_cast<size_t>(cell[1] * columns + cell[0])] += weight;
  }
}

// Draws one component's curve, sampled at columns + 1 abscissas, into the
// image: each segment between two samples inside the image's vertical range
// deposits the component's weight once, spread about one sample per cell.
void DrawCurve(std::vector<double>& image, int64_t rows, int64_t columns, const ComponentCurve& curve,
               double weight, double xMin, double dx, double sy) {
  const double top = static_cast<double>(rows) + 1.0;
  const double right = static_cast<double>(columns) + 1.0;
  double previousY = 0.0;
  bool previousInside = false;
  for (int64_t k = 0; k <= columns; ++k) {
    const double x = xMin + static_cast<double>(k) * dx;
    const double y = curve.At(x) * sy;
    const bool inside = -2.0 < y && y < top;
    if (k >= 1 && inside && previousInside) {
      const double px = static_cast<double>(k - 1);
      const double ddx = 1.0;
      const double ddy = y - previousY;
      const double n = std::ceil(std::sqrt(ddx * ddx + ddy * ddy));
      const int64_t steps = static_cast<int64_t>(n);
      if (steps > 0) {
        const double step = weight * 0.2 / n;
        for (int64_t s = 0; s < steps; ++s) {
          const double f = (static_cast<double>(s) + 0.5) / n;
          const double qx = px + f * ddx;
          const double qy = previousY + f * ddy;
          if (!(-2.0 < qx && qx < right && -2.0 < qy && qy < top)) continue;
          DepositPlus(image, rows, columns, static_cast<int64_t>(RoundHalfUp(qx)),
                      static_cast<int64_t>(RoundHalfUp(qy)), step);
        }
      }
    }
    previousY = y;
    previousInside = inside;
  }
}

}  // namespace

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::BuildGraph(std::vector<std::pair<double, double>>& graph,
                                                     const double* location, unsigned kind,
                                                     const volatile int32_t& cancel) {
  if (kind > kGraphShape || !GraphKindAllowed(kind, m_nSemivariogramKind) || graph.size() < 3) {
    return kUnspecifiedError;
  }
  if (m_pData == nullptr) return kUnspecifiedError;
  try {
    double at[kDimensions] = {};
    if (int code = ModelLocation(location, true, at); code != kSuccess) return code;
    std::unique_ptr<sb_ns::BaseClassStatus> created(CreateNeighborWeightsStatus());
    if (created == nullptr) return kNotEnoughMemory;
    Status& status = static_cast<Status&>(*created);
    EBK_DataBase<double> data;
    if (int code = MergeVariograms(at, data, -1, status, false); code != kSuccess) return code;
    if (status.components.empty()) return kUnspecifiedError;

    const bool transformed = m_nTransformation != 0;
    std::vector<DensityPoint> points;
    points.reserve(status.components.size());
    for (const EbkMergedModel& c : status.components) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      points.push_back({GraphValue(c, kind, m_nSemivariogramKind, transformed), c.weight});
    }
    const GraphBounds bounds = BoundsOf(kind, m_nSemivariogramKind, transformed);
    AdaptiveDensity density;
    if (int code = density.Build(points, static_cast<double>(m_nSimulations), bounds.lo, bounds.hi, 1.0, 0.025,
                                 &cancel);
        code != kSuccess) {
      return code;
    }
    const double lo = density.Low();
    const double hi = density.High();
    const double n = static_cast<double>(graph.size());
    for (size_t i = 0; i < graph.size(); ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const double t = static_cast<double>(i) / n;
      const double x = (1.0 - t) * lo + t * hi;
      graph[i] = {x, density.Evaluate(x)};
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::FillDensities(double (*extent)[2], page_based_array<float, 16371>& grid,
                                                        std::vector<std::pair<double, double>>* lines,
                                                        std::vector<std::pair<double, double>>& points,
                                                        const std::pair<unsigned, unsigned>& size,
                                                        const double* location, bool valueMode,
                                                        const volatile int32_t& cancel) {
  // Sizes in 64 bits: W x H of two 32-bit counts would wrap and let a small
  // grid pass for a large image.
  const uint64_t width = size.first;
  const uint64_t height = size.second;
  if (width < 2 || height < 2) return kUnspecifiedError;
  // Value mode takes each component's mean from its subset's trend state,
  // which the build keeps only with explanatory variables.
  if (valueMode && (m_nTransformation == 0 || !m_bExplanatoryVariables)) return kUnspecifiedError;
  if (static_cast<uint64_t>(grid.size()) != width * height) return kUnspecifiedError;
  if (m_pData == nullptr) return kUnspecifiedError;
  // The work image has 2H rows of 2W columns of doubles.
  const uint64_t cellLimit = std::numeric_limits<size_t>::max() / sizeof(double) / 4;
  if (width * height > cellLimit) return kNotEnoughMemory;
  try {
    double at[kDimensions] = {};
    if (int code = ModelLocation(location, true, at); code != kSuccess) return code;
    std::unique_ptr<sb_ns::BaseClassStatus> created(CreateNeighborWeightsStatus());
    if (created == nullptr) return kNotEnoughMemory;
    Status& status = static_cast<Status&>(*created);
    EBK_DataBase<double> data;
    if (int code = MergeVariograms(at, data, -1, status, !valueMode); code != kSuccess) return code;
    if (status.components.empty()) return kUnspecifiedError;

    const bool transformed = m_nTransformation != 0;
    const bool plain = m_pExplanatoryDouble != nullptr && m_pExplanatoryDouble->IsConstantOnly();
    std::vector<std::unique_ptr<ComponentCurve>> curves;
    curves.reserve(status.components.size());
    std::unique_ptr<DensityGridCache> family;
    double xMin = 0.0;
    double xMax = 0.0;
    int gridMode = 1;
    double gridStep = 1.05;
    if (!valueMode) {
      auto semivariograms = std::make_unique<SemivariogramGrid>();
      semivariograms->kind = m_nSemivariogramKind;
      semivariograms->plain = plain;
      semivariograms->components.reserve(status.components.size());
      for (const EbkMergedModel& c : status.components) {
        const auto [nugget, partialSill] = CurveSill(c, m_nSemivariogramKind, transformed);
        semivariograms->components.push_back({c.weight, nugget, partialSill, c.parameterA, c.parameterB});
      }
      for (const SemivariogramGrid::Component& c : semivariograms->components) {
        curves.push_back(std::make_unique<SemivariogramCurve>(c, m_nSemivariogramKind, plain));
      }
      // The combined form needs lags up to twice the plotted ones.
      xMax = status.mergedBins != nullptr ? status.mergedBins->UpperLag95() : kNaN;
      if (!plain) xMax /= 2.0;
      if (!(std::isfinite(xMax) && xMax > 0.0)) xMax = std::sqrt(status.mergedSpread);
      family = std::move(semivariograms);
    } else {
      const bool logarithmic = m_nTransformation == 2;
      SharedMatrix locationVector;
      locationVector.CreateVectorNode<double>(status.Slot());
      locationVector.Vector<double>().Resize(static_cast<uint32_t>(kDimensions));
      for (int d = 0; d < kDimensions; ++d) locationVector.Vector<double>()[static_cast<uint32_t>(d)] = at[d];
      auto densities = std::make_unique<PredictiveDensityGrid>();
      densities->logarithmic = logarithmic;
      densities->components.reserve(status.components.size());
      std::vector<EbkMixtureComponent> normals;
      normals.reserve(status.components.size());
      for (const EbkMergedModel& c : status.components) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        if (c.terms == nullptr) return kUnspecifiedError;
        const double mean = c.terms->Evaluate(c.coefficients, locationVector);
        const double sd = std::sqrt(c.nugget + (m_nSemivariogramKind == 0 ? 0.0 : c.partialSill));
        densities->components.push_back({c.weight, c.curve, mean, 1.0 / sd});
        normals.push_back({c.weight, mean, sd, sd});
      }
      for (const PredictiveDensityGrid::Component& c : densities->components) {
        curves.push_back(std::make_unique<ValueDensityCurve>(c, logarithmic));
      }
      const uint32_t count = static_cast<uint32_t>(normals.size());
      xMin = GaussianMixtureQuantile(count, normals.data(), 0.025, logarithmic, status.components.data());
      xMax = GaussianMixtureQuantile(count, normals.data(), 0.975, logarithmic, status.components.data());
      gridMode = 2;
      gridStep = std::max(xMax - xMin, DBL_MIN) / 512.0;
      family = std::move(densities);
    }

    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    for (int k = 0; k < 3; ++k) lines[k].resize(w);
    double yMax = 0.0;
    for (size_t i = 0; i < w; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const double x = xMin + static_cast<double>(i) / static_cast<double>(w) * (xMax - xMin);
      double quartiles[3];
      double q90 = kNaN;
      if (int code = family->Interpolate(quartiles, &q90, gridMode, gridStep, x); code != kSuccess) return code;
      for (int k = 0; k < 3; ++k) lines[k][i] = {x, quartiles[k]};
      if (q90 > yMax) yMax = q90;
    }

    points.clear();
    if (!valueMode && status.mergedBins != nullptr) {
      LagClass classes[kLagClassCount];
      if (plain) {
        status.mergedBins->ToLagClasses(classes, xMax);
      } else {
        status.mergedBins->ToCombinedLagClasses(classes, xMax);
      }
      for (const LagClass& c : classes) {
        if (c.weight == 0.0) continue;
        const double gamma = c.sum / c.weight;
        points.push_back({c.lag, gamma});
        if (gamma > yMax) yMax = gamma;
      }
    }
    extent[0][0] = xMin;
    extent[0][1] = 0.0;
    extent[1][0] = xMax;
    extent[1][1] = yMax;

    const int64_t rows = static_cast<int64_t>(2 * h);
    const int64_t columns = static_cast<int64_t>(2 * w);
    std::vector<double> image;
    try {
      image.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0.0);
    } catch (const std::bad_alloc&) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
    const double dx = (xMax - xMin) / static_cast<double>(columns);
    const double sy = static_cast<double>(rows) / yMax;
    for (size_t i = 0; i < curves.size(); ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      DrawCurve(image, rows, columns, *curves[i], status.components[i].weight, xMin, dx, sy);
    }
    const double saturation = -0.2 * static_cast<double>(h);
    for (size_t r = 0; r < h; ++r) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const double* lower = &image[2 * r * static_cast<size_t>(columns)];
      const double* upper = lower + columns;
      for (size_t c = 0; c < w; ++c) {
        const double a = (1.0 - std::exp(saturation * lower[2 * c])) + (1.0 - std::exp(saturation * lower[2 * c + 1])) +
                         (1.0 - std::exp(saturation * upper[2 * c])) + (1.0 - std::exp(saturation * upper[2 * c + 1]));
        grid.SetValue(static_cast<int64_t>(r * w + c), std::min(static_cast<float>(a / 4.0), 1.0f));
      }
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

#define QE_EBK_GRAPH_MEMBERS(C)                                                                                   \
  template int C::BuildGraph(std::vector<std::pair<double, double>>&, const double*, unsigned,                    \
                             const volatile int32_t&);                                                            \
  template int C::FillDensities(double (*)[2], page_based_array<float, 16371>&,                                   \
                                std::vector<std::pair<double, double>>*, std::vector<std::pair<double, double>>&, \
                                const std::pair<unsigned, unsigned>&, const double*, bool, const volatile int32_t&);

QE_EBK_GRAPH_MEMBERS(EbkPlanar)
QE_EBK_GRAPH_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
