/*
 * Builds a radial basis function model over the measured points and predicts from it one location
 * at a time. Configure passes the points to the neighbour search, then both to the model, settles
 * kappa and prints a one-line summary. MakeThreadModel copies the finder and model that Configure
 * prepared, so Configure must succeed first. The finder and the model receive raw pointers to
 * objects that RbfSetup owns.
 */
#include "host_rbf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "run_report.h"

namespace host {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr int kNotEnoughNeighbours = 6;

}  // namespace

// The host's data array: the points in file order, source identifiers from
// 1 as in the other models' data sets.
class RbfPoints final : public DataVectArr2d {
 public:
  // The extent starts inverted so that the first point replaces all four bounds: points (2,5) and
  // (4,1) give 2, 1, 4, 5. With no points it stays inverted.
  explicit RbfPoints(std::vector<MeasuredPoint> points) : points_(std::move(points)) {
    extent_[0] = extent_[1] = std::numeric_limits<double>::infinity();
    extent_[2] = extent_[3] = -std::numeric_limits<double>::infinity();
    for (const MeasuredPoint& p : points_) {
      extent_[0] = std::min(extent_[0], p.x), extent_[1] = std::min(extent_[1], p.y);
      extent_[2] = std::max(extent_[2], p.x), extent_[3] = std::max(extent_[3], p.y);
    }
  }
  uint32_t GetCount() const override { return static_cast<uint32_t>(points_.size()); }
  double GetValue(uint32_t index) const override { return points_[index].value; }
  int32_t GetSourceID(int index) const override { return index + 1; }
  int GetnRecords() const override { return static_cast<int>(points_.size()); }
  void GetLocation(int index, double* xy) const override {
    xy[0] = points_[static_cast<size_t>(index)].x;
    xy[1] = points_[static_cast<size_t>(index)].y;
  }
  void QueryExtent(double* xmin, double* ymin, double* xmax, double* ymax) const override {
    *xmin = extent_[0], *ymin = extent_[1], *xmax = extent_[2], *ymax = extent_[3];
  }

 private:
  std::vector<MeasuredPoint> points_;
  double extent_[4];
};

// A nonzero return is the model's error code. A node without a value still returns 0, and missing
// is written only then, so the caller must reset it beforehand.
int RbfThreadModel::Predict(const double* at, double& value, int& missing) {
  int err = 0;
  value = model_.InPointFunc(nullptr, at, err, false);
  if (err != 0) return err;
  // No neighbour, or a singular system: the node has no value.
  if (std::isnan(value)) missing = kNotEnoughNeighbours;
  return 0;
}

// Defined after RbfPoints because destroying a std::unique_ptr needs the complete type.
RbfSetup::RbfSetup() = default;
RbfSetup::~RbfSetup() = default;

int RbfSetup::Configure(const HostOptions& o, std::vector<MeasuredPoint> points,
                        const NeighboursSearchParam& search) {
  const RbfOptions& r = o.rbf;
  points_ = std::make_unique<RbfPoints>(std::move(points));
  finder_.SetDataSet(points_.get(), 0.0);
  NeighboursSearchParam sector = search;
  // With a radius: the nearest within it; else the nearest wherever.
  sector.searchMode = o.radius > 0 ? 2 : 0;
  if (finder_.Init() != 0 || finder_.SetParam(&sector) != 0) {
    std::fprintf(stderr, "qeengine_host: the neighbour search was refused\n");
    return kExitLibrary;
  }
  RbfParams p;
  // The flags tell init which fields are filled; kappa's is added only when the user gave one.
  p.flags = kRbfKernelType | kRbfData | kRbfFinder | kRbfAnisotropyRatio | kRbfAnisotropyAngle;
  p.kernelType = r.kernel;
  p.data = points_.get();
  p.finder = &finder_;
  p.anisotropyRatio = static_cast<float>(r.ratio);
  // The model takes radians: 90 degrees becomes about 1.5708.
  p.anisotropyAngle = static_cast<float>(r.angleDegrees * kRadiansPerDegree);
  if (r.kappaGiven) {
    p.flags |= kRbfKappa;
    p.kappa = r.kappa;
  }
  if (int code = model_.init(&p); code != 0) {
    std::fprintf(stderr, "qeengine_host: the model setup failed (code %d): %s\n", code,
                 CodeMessage(model_, code).c_str());
    return kExitLibrary;
  }
  // A given kappa is printed as it stands; otherwise the optimisation runs, which needs the model
  // initialised above.
  double kappa = r.kappa;
  if (!r.kappaGiven) {
    const int32_t noCancel = 0;
    if (int code = model_.optimizeKappa(kappa, noCancel); code != 0) {
      std::fprintf(stderr, "qeengine_host: the kernel-parameter optimisation failed (code %d): %s\n", code,
                   CodeMessage(model_, code).c_str());
      return kExitLibrary;
    }
  }
  std::printf("Radial basis functions, %s kernel, kappa %.9g", RbfKernelCaption(r.kernel), kappa);
  if (!r.kappaGiven) std::printf(" (optimised over %d validation points)", model_.GetnValidation());
  if (r.anisotropic) std::printf(", anisotropy ratio %g at %g degrees", r.ratio, r.angleDegrees);
  // The count is per sector: 15 with 4 sectors means up to 60 points.
  std::printf(", %d nearest", o.neighbours);
  if (o.sectors > 1) std::printf(" per sector (%d sectors)", o.sectors);
  if (o.radius > 0) std::printf(" within %g", o.radius);
  std::printf(", %d planar points\n", points_->GetnRecords());
  return kExitOk;
}

// Returns null when memory runs out or init refuses, so callers must check.
std::unique_ptr<RbfThreadModel> RbfSetup::MakeThreadModel() const {
  try {
    auto thread = std::make_unique<RbfThreadModel>();
    thread->finder_ = finder_;
    thread->model_ = model_;
    // Only the finder is flagged, pointing the copied model at this thread's own finder. The
    // address stays valid because both live in the same heap object.
    RbfParams own;
    own.flags = kRbfFinder;
    own.finder = &thread->finder_;
    if (thread->model_.init(&own) != 0) return nullptr;
    return thread;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace host
