/*
 * Turns polygons into lists of weighted cell centres and averages a model's point covariance over
 * those lists by plain double loops. The cells come from a data grid's last mask or from a
 * rasterised polygon, and both sources yield the same WeightedCell form, so the covariance
 * functions need not know which was used. Sums are divided by the total weights, so only the
 * ratios between weights matter, and each list must have a nonzero total.
 */
#include "support/area_covariance_oracle.h"

#include "support/even_odd_rasterizer.h"

namespace qe_test {

std::vector<WeightedCell> RecordCells(const qe_ns::GeostatDataGrid<2>& data, int64_t record) {
  std::vector<WeightedCell> cells;
  if (!data.IsRaster(record)) {
    double p[2];
    data.QueryPoint(record, p);
    cells.push_back({p[0], p[1], 1.0});
    return cells;
  }
  int64_t box[2][2];
  data.QueryBox(record, box);
  double step[2];
  data.QueryStep(step);
  const int64_t width = box[1][0] - box[0][0], height = box[1][1] - box[0][1];
  std::vector<double> mask(static_cast<size_t>(width * height));
  data.QueryMask(data.GetnMasks() - 1, record, mask.data());
  for (int64_t j = 0; j < height; ++j) {
    for (int64_t i = 0; i < width; ++i) {
      // The mask is stored row by row from the box's lower corner: with width 3, cell i = 1, j = 2
      // is entry 7. With box[0][0] = 10 and step 2, its x is (10 + 1) * 2 = 22.
      const double w = mask[static_cast<size_t>(j * width + i)];
      if (w > 0.0)
        cells.push_back({static_cast<double>(box[0][0] + i) * step[0], static_cast<double>(box[0][1] + j) * step[1], w});
    }
  }
  return cells;
}

std::vector<WeightedCell> PolygonCells(const Polygon& polygon, double sx, double sy) {
  std::vector<WeightedCell> cells;
  for (const Cell& c : InsideCells(polygon, sx, sy))
    cells.push_back({static_cast<double>(c.i) * sx, static_cast<double>(c.j) * sy, 1.0});
  if (cells.size() >= 3) return cells;
  // The area centroid of the rings (Green's theorem).
  long double a = 0, cx = 0, cy = 0;
  for (const Ring& ring : polygon) {
    for (size_t k = 0; k < ring.size(); ++k) {
      const auto& p = ring[k];
      const auto& q = ring[(k + 1) % ring.size()];
      // The sum of these terms is twice the signed area, and cx and cy gather six times area times
      // centroid, hence the division by 3a. The unit square gives a = 2 and cx = 3, so x = 3 / 6 =
      // 0.5. Ring direction cancels in the quotient.
      const long double cross = static_cast<long double>(p.x) * q.y - static_cast<long double>(q.x) * p.y;
      a += cross;
      cx += (static_cast<long double>(p.x) + q.x) * cross;
      cy += (static_cast<long double>(p.y) + q.y) * cross;
    }
  }
  cells.assign(1, {static_cast<double>(cx / (3 * a)), static_cast<double>(cy / (3 * a)), 1.0});
  return cells;
}

long double BruteForceCovariance(const qe_ns::CombinedSillModels& model, uint32_t va, uint32_t vb,
                                 const std::vector<WeightedCell>& a, const std::vector<WeightedCell>& b) {
  long double sum = 0, wa = 0, wb = 0;
  for (const WeightedCell& p : a) wa += p.w;
  for (const WeightedCell& q : b) wb += q.w;
  for (const WeightedCell& p : a) {
    for (const WeightedCell& q : b) {
      // The lag runs from the cell of va to the cell of vb; swapping one pair without the other
      // would reverse it.
      const double lag[2] = {q.x - p.x, q.y - p.y};
      sum += static_cast<long double>(p.w) * q.w * model.CovarianceBetween(va, vb, lag, qe_ns::NuggetOptionNone);
    }
  }
  return sum / (wa * wb);
}

long double BruteForcePointCovariance(const qe_ns::CombinedSillModels& model, uint32_t v,
                                      const std::vector<WeightedCell>& cells, const double* point) {
  long double sum = 0, w = 0;
  for (const WeightedCell& c : cells) {
    const double lag[2] = {c.x - point[0], c.y - point[1]};
    sum += static_cast<long double>(c.w) * model.CovarianceBetween(0, v, lag, qe_ns::NuggetOptionNone);
    w += c.w;
  }
  return sum / w;
}

}  // namespace qe_test
