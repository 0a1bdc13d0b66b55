// Shared set-up of the contour tests: a recording model over its box with a
// given surface, a builder drawing all of it, and helpers that compare and
// measure the results.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

#include "qeengine/contour_builder.h"
#include "support/mock_model.h"

namespace contour_test {

inline void Configure(ContourBuilder& builder, qe_test::RecordingModel& model, double quality,
                      const std::vector<double>& levels) {
  builder.SetMethod(&model);
  builder.SetOriginalExtent({model.box[0][0], model.box[0][1], model.box[1][0], model.box[1][1]});
  builder.SetOutputExtent({model.box[0][0], model.box[0][1], model.box[1][0], model.box[1][1]});
  builder.SetQuality(quality, false, false, false);
  builder.SetBreakCount(static_cast<unsigned>(levels.size()));
  for (unsigned k = 0; k < levels.size(); ++k) builder.SetBreak(k, levels[k]);
}

inline double SinCos(double x, double y) { return std::sin(x / 9.0) * std::cos(y / 13.0); }

// Signed area (counter-clockwise positive), the closing side implied.
inline double Area(const ContourPolyline& ring) {
  double a = 0.0;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) a += ring[j].x * ring[i].y - ring[i].x * ring[j].y;
  return a / 2.0;
}

inline double Area(const ContourPolylines& rings) {
  double a = 0.0;
  for (const ContourPolyline& r : rings) a += Area(r);
  return a;
}

inline bool Closed(const ContourPolyline& l) {
  return l.size() > 1 && l.front().x == l.back().x && l.front().y == l.back().y;
}

inline bool Before(const R8Point& p, const R8Point& q) { return p.y < q.y || (p.y == q.y && p.x < q.x); }

// Lines with closed ones started at their lowest point, sorted: two sets of
// the same lines compare equal whatever their order and ring starts.
inline std::vector<std::vector<std::pair<double, double>>> Normalized(const ContourPolylines& lines) {
  std::vector<std::vector<std::pair<double, double>>> out;
  for (ContourPolyline l : lines) {
    if (Closed(l)) {
      l.pop_back();
      const auto first = std::min_element(l.begin(), l.end(), Before);
      std::rotate(l.begin(), first, l.end());
      l.push_back(l.front());
    }
    std::vector<std::pair<double, double>> points;
    for (const R8Point& p : l) points.emplace_back(p.x, p.y);
    out.push_back(std::move(points));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A recording model whose InPointFunc fails with a code from a given call on.
class FailingModel : public qe_test::RecordingModel {
 public:
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override {
    const double v = RecordingModel::InPointFunc(status, xy, err, flag);
    if (calls.fetch_add(1) + 1 >= fail_from) err = code;
    if (raise_cancel_at != 0 && calls.load() >= raise_cancel_at && cancel_flag != nullptr) *cancel_flag = 1;
    return v;
  }
  std::atomic<int64_t> calls{0};
  int64_t fail_from = INT64_MAX;
  int code = 0;
  int64_t raise_cancel_at = 0;
  volatile int32_t* cancel_flag = nullptr;
};

// A model on the sphere: IsSpheroidNeighborhood reports the angular scale.
class SphereModel : public qe_test::RecordingModel {
 public:
  bool IsSpheroidNeighborhood(double& p0, double& p1, double& p2, double& p3) const override {
    p0 = p1 = p2 = 0.0;
    p3 = scale;
    return true;
  }
  double scale = M_PI / 180.0;  // model units are degrees
};

}  // namespace contour_test
