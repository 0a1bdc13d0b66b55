// Polygon covariances from a pair's records: a weighted sum over the lags
// (a pair of variables that is not isotropic), over the distances
// (isotropic models), or differences of cumulative moments (one
// piecewise-polynomial component with a range); and the covariance of a
// polygon with a point.
#include <algorithm>
#include <cmath>
#include <vector>

#include "qeengine/geostat2_convolution_cache.h"
#include "runtime/floating_point_reset.h"

namespace qe_ns {

namespace {

// The moments of one piece: sum over j < count of coefficient j times M_j.
double PieceSum(const double* coefficients, unsigned count, const ConvolutionMomentRecord& at,
                const ConvolutionMomentRecord* from) {
  double sum = 0.0;
  // Without from, the sum covers everything up to at; with it, only the records after from.
  // Coefficients {1, -0.5} with moments {10, 4} at the end and {6, 2} at the start give 1 · 4 -
  // 0.5 · 2 = 3.
  for (unsigned j = 0; j < count; ++j) sum += coefficients[j] * (from == nullptr ? at.m[j] : at.m[j] - from->m[j]);
  return sum;
}

}  // namespace

// Picks the cheapest form the model allows and reads the entry's half-open record ranges from the
// matching store. The nugget is left out of each form; AreaCovariance adds it where it applies.
template <class T>
double Geostat2ConvolutionCache<T>::Sum(const ConvolutionPairEntry& entry, uint32_t a, uint32_t b,
                                        const CombinedSillModels& model) const {
  // Held in shared mode for the whole sum, so that several sums can read at once while the
  // iterators stay on stores no exclusive holder is changing.
  std::shared_lock<std::shared_mutex> read(*storeLock_);
  double result = 0.0;
  // A pair that depends on direction needs the full lag vector, which the distance and moment
  // records do not carry.
  if (!model.IsIsotropicPair(a, b, 0)) {
    typename LagStore::const_iterator lag(&lagStore_, entry.lags[0]);
    for (int64_t k = entry.lags[0]; k < entry.lags[1]; ++k, ++lag) {
      const double v[2] = {lag->dx, lag->dy};
      result += lag->weight * model.CovarianceBetween(a, b, v, NuggetOptionNone);
    }
    return result;
  }

  // Breaks and coefficients of a piecewise polynomial are in units of the
  // range, the moments in map units: only a single component with one range
  // can be rescaled, every other model sums over the distances.
  const unsigned pieces = model.GetnPieceWisePolynomials();
  // The range must be finite and positive because the coefficients are divided by its powers
  // further down.
  bool moments = model.IsPieceWisePolynomialRepresentation() && pieces > 0 &&
                 model.components[0].model->GetRangeKind() == 1 && std::isfinite(model.components[0].model->range) &&
                 model.components[0].model->range > 0.0;
  std::vector<double> breaks, coefficients;
  std::vector<unsigned> counts;
  if (moments) {
    breaks.assign(pieces, 0.0);
    counts.assign(pieces, 0);
    // Room for 64 coefficients per piece is reserved before the counts are known; the pieces are
    // then read back to back, each starting where the previous count ends.
    coefficients.assign(static_cast<size_t>(pieces) * 64, 0.0);
    model.QueryPieceWisePolynomials(a, b, breaks.data(), counts.data(), coefficients.data());
    // One piece with more than 6 coefficients sends the whole model to the distance sum; the two
    // methods are not mixed.
    for (unsigned p = 0; p < pieces; ++p) moments = moments && counts[p] <= 6;
  }
  if (!moments) {
    typename DistanceStore::const_iterator record(&distanceStore_, entry.distances[0]);
    for (int64_t k = entry.distances[0]; k < entry.distances[1]; ++k, ++record) {
      const double d = record->distance;
      double c = 0.0;
      // The covariance at a distance is the sum over the components of sill times correlation, so
      // components with different ranges can be combined here.
      for (const SillModel& component : model.components)
        c += component.sill[a][b] * component.model->CorrelationAtDistance(d, NuggetOptionNone, 0.0);
      result += record->weight * c;
    }
    return result;
  }

  const double range = model.components[0].model->range;
  typename MomentStore::const_iterator at(&momentStore_, entry.moments[0]);
  // This moves the shared iterator, so at has to be positioned again before a record is read after
  // a search.
  const auto distance_at = [&](int64_t k) {
    at.set_position(k);
    return at->distance;
  };
  int64_t s = entry.moments[0];
  const int64_t end = entry.moments[1];
  // Stays true until a piece contains a record, because the first such piece takes its cumulative
  // moments whole instead of as a difference.
  bool first = true;
  size_t offset = 0;
  for (unsigned p = 0; p < pieces; ++p) {
    const unsigned count = counts[p];
    double* coefficient = coefficients.data() + offset;
    offset += count;
    double scale = 1.0;
    // Coefficient j is divided by range^j, which lets it multiply moments in map units: with a
    // range of 200, the quadratic coefficient is divided by 40000.
    for (unsigned j = 0; j < count; ++j, scale /= range) coefficient[j] *= scale;
    const double limit = breaks[p] * range;
    // No remaining record lies within this piece. Skipping comes after the offset has advanced, so
    // the next piece still finds its own coefficients.
    if (s >= end || distance_at(s) > limit) continue;
    // The last record at or below the break, by bisection over [s, end).
    int64_t lo = s, hi = end - 1;
    while (lo < hi) {
      // The midpoint rounds up because lo can be set to mid: with lo = 3 and hi = 4, rounding down
      // would give 3 again and the loop would not end. Throughout, the record at lo is within the
      // limit.
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (distance_at(mid) <= limit) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    at.set_position(lo);
    // Copied, since the same iterator may move to s before the two records are subtracted.
    const ConvolutionMomentRecord c = *at;
    if (first) {
      result += PieceSum(coefficient, count, c, nullptr);
      first = false;
    } else if (lo != s) {
      at.set_position(s);
      const ConvolutionMomentRecord from = *at;
      result += PieceSum(coefficient, count, c, &from);
    }
    // The next piece starts from this record's cumulative moments, so each record is counted in
    // one piece only. Records beyond the last break add nothing.
    s = lo;
  }
  return result;
}

template <class T>
bool Geostat2ConvolutionCache<T>::AreaCovariance(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB,
                                                 Geostat2ConvolutionCache* const caches[2],
                                                 const CombinedSillModels& model, double scale, double shift,
                                                 double& result) {
  // Returning here also guarantees that Sum, which reads components[0], has at least one
  // component.
  if (model.components.empty()) {
    result = shift;
    return true;
  }
  ConvolutionPairEntry entry;
  if (!FindOrComputePair(caches, tableA, recordA, tableB, recordB, entry)) return false;
  // Negative table numbers are treated as variable 0 when sills are indexed, while the cache
  // lookups receive the original numbers.
  const uint32_t a = static_cast<uint32_t>(std::max(tableA, 0)), b = static_cast<uint32_t>(std::max(tableB, 0));
  double r;
  try {
    // The entry holds positions rather than records, so the sum must run on the cache whose stores
    // those positions refer to.
    r = Choose(caches, tableA, tableB)->Sum(entry, a, b, model);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
  if (scale != 1.0 || shift != 0.0) {
    const double v = r * scale + shift;
    // The adjusted value is used only when it is larger. With scale 1.5 and shift 0.1, r = 2
    // becomes 3.1, but r = -1 would become -1.4 and therefore stays -1.
    if (v > r) r = v;
  }
  if (tableA == tableB && recordA == recordB) {
    // The nugget of the polygon with itself, counted once.
    const int32_t k = model.FindFirstWithoutRange();
    // A negative index means that no component lacks a range, and then there is no nugget to add.
    if (k >= 0) r += model.components[static_cast<size_t>(k)].sill[a][a];
  }
  // Written only at this point, so a failed lookup or sum leaves the caller's result as it was.
  result = r;
  return true;
}

template <class T>
bool Geostat2ConvolutionCache<T>::AreaVariance(int32_t table, int64_t record, Geostat2ConvolutionCache* const caches[2],
                                               const CombinedSillModels& model, double scale, double shift,
                                               double& result) {
  // Passing the same polygon twice makes the identity test in AreaCovariance succeed, so the
  // variance includes the nugget.
  return AreaCovariance(table, record, table, record, caches, model, scale, shift, result);
}

template <class T>
bool Geostat2ConvolutionCache<T>::AreaPointCovariance(int32_t table, const double* point, int64_t record,
                                                      const GeostatDataGrid<2>& data, const CombinedSillModels& model,
                                                      double& result) {
  const uint32_t g = static_cast<uint32_t>(std::max(table, 0));
  try {
    // A record that is not a raster is a single location, so its covariance needs no averaging.
    if (!data.IsRaster(record)) {
      double p[2];
      data.QueryPoint(record, p);
      const double lag[2] = {p[0] - point[0], p[1] - point[1]};
      result = model.CovarianceBetween(0, g, lag, NuggetOptionNone);
      return true;
    }
    int64_t box[2][2];
    data.QueryBox(record, box);
    double step[2];
    data.QueryStep(step);
    // The upper corner of the box is exclusive: columns 10 to 14 give a width of 4.
    const int64_t width = box[1][0] - box[0][0], height = box[1][1] - box[0][1];
    std::vector<double> mask(static_cast<size_t>(width * height));
    data.QueryMask(data.GetnMasks() - 1, record, mask.data());
    double sum = 0.0, weights = 0.0;
    for (int64_t j = 0; j < height; ++j)
      for (int64_t i = 0; i < width; ++i) {
        const double w = mask[static_cast<size_t>(j * width + i)];
        // Cells of zero weight are skipped before the covariance call, which is the costly part of
        // the loop.
        if (w == 0.0) continue;
        // Cell indices times the step give map coordinates, and the lag runs from the point to the
        // cell, as in the single-location case above.
        const double lag[2] = {static_cast<double>(box[0][0] + i) * step[0] - point[0],
                               static_cast<double>(box[0][1] + j) * step[1] - point[1]};
        sum += w * model.CovarianceBetween(0, g, lag, NuggetOptionNone);
        weights += w;
      }
    // Dividing by the summed weights makes this a weighted mean, so the mask values need not add
    // up to 1: weights 1 and 0.5 with covariances 4 and 1 give 4.5 / 1.5 = 3.
    result = sum / weights;
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

template double Geostat2ConvolutionCache<float>::Sum(const ConvolutionPairEntry&, uint32_t, uint32_t,
                                                     const CombinedSillModels&) const;
template bool Geostat2ConvolutionCache<float>::AreaCovariance(int32_t, int64_t, int32_t, int64_t,
                                                              Geostat2ConvolutionCache* const[2],
                                                              const CombinedSillModels&, double, double, double&);
template bool Geostat2ConvolutionCache<float>::AreaVariance(int32_t, int64_t, Geostat2ConvolutionCache* const[2],
                                                            const CombinedSillModels&, double, double, double&);
template bool Geostat2ConvolutionCache<float>::AreaPointCovariance(int32_t, const double*, int64_t,
                                                                   const GeostatDataGrid<2>&,
                                                                   const CombinedSillModels&, double&);

}  // namespace qe_ns
