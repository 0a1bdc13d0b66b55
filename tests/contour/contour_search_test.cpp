// The build's tile search against the plain one it replaces: the same nodes
// evaluated, the same propagation state left in every node, and the same
// lines and class rings bit for bit and in the same order.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contour/contour_tile.h"
#include "contour_support.h"
#include "contour_trace_plain.h"

namespace {

using contour_test::Configure;
using qe_test::RecordingModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// While an object of this type lives, tiles are processed by the plain search; its destructor
// takes the override away again. The setting is not tied to one builder, so the object's scope
// must enclose exactly the builds meant as reference.
struct PlainSearch {
  PlainSearch() { qe_ns::SetTileProcessorForTesting(qe_ns::ProcessTilePlain); }
  ~PlainSearch() { qe_ns::SetTileProcessorForTesting(nullptr); }
};

// Unlike ==, this accepts two NaNs with the same bits and tells 0.0 from -0.0.
bool SameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Order counts at all three depths: list, line and point. Sizes are compared before the elements,
// so the index taken from the plain result is valid in the other one, and the first difference is
// reported with its place.
testing::AssertionResult SameLines(const std::vector<ContourPolylines>& plain,
                                   const std::vector<ContourPolylines>& fast) {
  if (plain.size() != fast.size()) {
    return testing::AssertionFailure() << "list counts " << plain.size() << " vs " << fast.size();
  }
  for (size_t k = 0; k < plain.size(); ++k) {
    if (plain[k].size() != fast[k].size()) {
      return testing::AssertionFailure() << "list " << k << ": " << plain[k].size() << " vs " << fast[k].size()
                                         << " lines";
    }
    for (size_t l = 0; l < plain[k].size(); ++l) {
      const ContourPolyline& p = plain[k][l];
      const ContourPolyline& f = fast[k][l];
      if (p.size() != f.size()) {
        return testing::AssertionFailure() << "list " << k << " line " << l << ": " << p.size() << " vs " << f.size()
                                           << " points";
      }
      for (size_t i = 0; i < p.size(); ++i) {
        if (!SameBits(p[i].x, f[i].x) || !SameBits(p[i].y, f[i].y)) {
          return testing::AssertionFailure() << "list " << k << " line " << l << " point " << i;
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

// Every node: flags, value, and where its propagated value came from.
testing::AssertionResult SameNodes(const ContourTile& plain, const ContourTile& fast) {
  const std::vector<ContourNode>& p = plain.nodes->nodes;
  const std::vector<ContourNode>& f = fast.nodes->nodes;
  if (p.size() != f.size()) return testing::AssertionFailure() << "node counts differ";
  for (size_t k = 0; k < p.size(); ++k) {
    // A link points into its own tile's node array, so the addresses differ between two builds.
    // The offset from the start of the array can be compared; -1 stands for no link.
    const ptrdiff_t pl = p[k].link == nullptr ? -1 : p[k].link - p.data();
    const ptrdiff_t fl = f[k].link == nullptr ? -1 : f[k].link - f.data();
    if (p[k].flags != f[k].flags || !SameBits(p[k].value, f[k].value) || p[k].depth != f[k].depth || pl != fl) {
      return testing::AssertionFailure() << "node (" << p[k].a << ", " << p[k].b << "): flags " << p[k].flags << " vs "
                                         << f[k].flags << ", value " << p[k].value << " vs " << f[k].value << ", depth "
                                         << p[k].depth << " vs " << f[k].depth << ", link " << pl << " vs " << fl;
    }
  }
  return testing::AssertionSuccess();
}

// One surface with its build settings. The defaults let a table row name only what it changes. For
// a sphere case the view is not applied.
struct Case {
  const char* name = "";
  std::function<double(double, double)> surface{};
  std::vector<double> levels{};
  bool filled = false;
  double quality = 8.0;
  R8Envelope view{0, 0, 100, 100};
  bool lower_out = false;
  bool upper_out = false;
  std::vector<std::array<double, 2>> refining{};
  bool sphere = false;
};

// Keeps the model alive together with the builder that was configured with it. Both are on the
// heap, so their addresses survive moving this struct, and the builder, declared later, is
// destroyed first.
struct Built {
  std::unique_ptr<RecordingModel> model;
  std::unique_ptr<ContourBuilder> builder;
  int64_t calls = 0;
};

Built BuildCase(const Case& c) {
  Built out;
  if (c.sphere) {
    auto model = std::make_unique<contour_test::SphereModel>();
    // Longitudes 0 to 40 and latitudes 70 to 90, so the upper edge lies on the pole.
    model->box[0][0] = 0;
    model->box[0][1] = 70;
    model->box[1][0] = 40;
    model->box[1][1] = 90;
    out.model = std::move(model);
  } else {
    out.model = std::make_unique<RecordingModel>();
  }
  out.model->surface = c.surface;
  out.builder = std::make_unique<ContourBuilder>(c.filled);
  ContourBuilder& b = *out.builder;
  Configure(b, *out.model, c.quality, c.levels);
  if (c.sphere) {
    b.SetResolution(96, 96);
  } else {
    b.SetOutputExtent(c.view);
  }
  b.SetOutOfClassBehavior(c.lower_out, c.upper_out);
  if (!c.refining.empty()) {
    // AddRefiningPoints reads rows of two doubles, so the pairs are laid out one after another:
    // four points become eight doubles, passed with a count of 4.
    std::vector<double> flat;
    for (const auto& p : c.refining) flat.insert(flat.end(), p.begin(), p.end());
    EXPECT_EQ(b.AddRefiningPoints(static_cast<unsigned>(c.refining.size()),
                                  reinterpret_cast<const double(*)[2]>(flat.data())),
              0);
  }
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(b.Build(), 0);
  EXPECT_EQ(c.filled ? b.CollectIsohypses() : b.CollectIsolines(), 0);
  {
    // The record has its own mutex, so the count is read under it. It is taken after collection
    // and so covers the whole run.
    std::lock_guard<std::mutex> lock(out.model->record->mutex);
    out.calls = static_cast<int64_t>(out.model->record->points.size());
  }
  return out;
}

// Inverse distance weighting (power 2) of random points: many small basins
// and peaks, so lines crowd and refinements meet.
std::function<double(double, double)> RandomIdw(unsigned seed, int count) {
  // A fixed seed gives the same surface to the plain and the fast build.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::array<double, 3>> points;
  for (int k = 0; k < count; ++k) points.push_back({100.0 * unit(rng), 100.0 * unit(rng), 2.0 * unit(rng) - 1.0});
  // The points are captured by value, since the returned function outlives this call.
  return [points](double x, double y) {
    double num = 0.0, den = 0.0;
    for (const auto& p : points) {
      const double d2 = (x - p[0]) * (x - p[0]) + (y - p[1]) * (y - p[1]);
      // Exactly on a data point the weight 1 / d2 would be infinite and the quotient NaN, so the
      // point's own value is returned.
      if (d2 == 0.0) return p[2];
      num += p[2] / d2;
      den += 1.0 / d2;
    }
    // A weighted mean, so it stays between the smallest and largest point value, here within -1 to
    // 1. Value 1 at distance 1 and value 0 at distance 2 give 1 / (1 + 0.25) = 0.8.
    return num / den;
  };
}

TEST(ContourSearch, BuildMatchesThePlainSearchBitForBit) {
  const auto sincos = contour_test::SinCos;
  const auto idw = RandomIdw(7, 60);
  // Missing values beyond a circle and infinite ones in a strip: the crossings
  // of the no-value level and the infinite ends.
  const auto holes = [idw](double x, double y) {
    if (std::hypot(x - 70.0, y - 30.0) < 18.0) return kNaN;
    // The strip jumps from plus to minus infinity at y = 50. It does not touch the circle, which
    // spans x from 52 to 88.
    if (x > 20.0 && x < 24.0) return y < 50.0 ? kInfinity : -kInfinity;
    return idw(x, y);
  };
  const auto plane = [](double x, double y) { return x + 2.0 * y; };
  const auto polar = [](double x, double y) { return std::sin(x / 5.0) + std::cos(y / 3.0); };
  const Case cases[] = {
      {.name = "sin cos", .surface = sincos, .levels = {-0.75, -0.3, 0.0, 0.2, 0.65}, .quality = 4.0},
      {.name = "sin cos, part view", .surface = sincos, .levels = {-0.5, 0.45}, .view = {12.5, 20.25, 77.5, 90}},
      {.name = "sin cos, classes", .surface = sincos, .levels = {-0.5, 0.1, 0.5}, .filled = true},
      {.name = "sin cos, classes out of range at both ends",
       .surface = sincos,
       .levels = {-0.6, -0.2, 0.3, 0.7},
       .filled = true,
       .lower_out = true,
       .upper_out = true},
      {.name = "plane", .surface = plane, .levels = {50, 100, 150, 200, 250}, .view = {3.3, 7.1, 91.7, 88.2}},
      {.name = "plane, classes", .surface = plane, .levels = {60, 150, 240}, .filled = true},
      {.name = "random IDW", .surface = idw, .levels = {-0.4, -0.1, 0.0, 0.15, 0.5}, .quality = 4.0},
      {.name = "random IDW, classes", .surface = idw, .levels = {-0.3, 0.0, 0.3}, .filled = true, .quality = 6.0},
      {.name = "missing and infinite values", .surface = holes, .levels = {-0.2, 0.1, 0.4}, .quality = 6.0},
      {.name = "missing and infinite values, classes",
       .surface = holes,
       .levels = {-0.2, 0.1, 0.4},
       .filled = true,
       .quality = 6.0,
       .view = {5, 5, 95, 95}},
      {.name = "refining points",
       .surface = sincos,
       .levels = {-0.3, 0.4},
       .quality = 16.0,
       .refining = {{10.1, 20.2}, {50.5, 50.5}, {77.7, 12.3}, {33.3, 66.6}}},
      {.name = "sphere near the pole", .surface = polar, .levels = {-0.5, 0.2, 0.9}, .quality = 4.0, .sphere = true},
      {.name = "sphere near the pole, classes",
       .surface = polar,
       .levels = {-0.5, 0.2, 0.9},
       .filled = true,
       .quality = 4.0,
       .sphere = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block, so the plain result outlives the override, which must end before
    // the fast build starts.
    Built plain;
    {
      PlainSearch reference;
      plain = BuildCase(c);
    }
    const Built fast = BuildCase(c);
    // Guards the next check, which two empty records would also pass.
    EXPECT_GT(plain.calls, 0);
    EXPECT_EQ(plain.calls, fast.calls);
    const ContourBuilder& p = *plain.builder;
    const ContourBuilder& f = *fast.builder;
    ASSERT_EQ(p.tiles.size(), f.tiles.size());
    for (size_t t = 0; t < p.tiles.size(); ++t) {
      SCOPED_TRACE("tile " + std::to_string(t));
      // Fatal, unlike the line checks: once the nodes differ, differences in the lines traced from
      // them say little more.
      ASSERT_TRUE(SameNodes(p.tiles[t], f.tiles[t]));
      EXPECT_TRUE(SameLines(p.tiles[t].segments, f.tiles[t].segments));
      EXPECT_TRUE(SameLines(p.tiles[t].classRings, f.tiles[t].classRings));
      // This is a single list of rings, so it is wrapped as a vector of one to fit SameLines.
      EXPECT_TRUE(SameLines({p.tiles[t].lastClassRings}, {f.tiles[t].lastClassRings}));
    }
    EXPECT_TRUE(SameLines(p.isolines, f.isolines));
    EXPECT_TRUE(SameLines(p.isohypses, f.isohypses));
    size_t lines = 0;
    // Only the kind of result that was collected is counted. It must not be empty, or the
    // comparisons above would have passed without comparing a line.
    for (const ContourPolylines& l : c.filled ? f.isohypses : f.isolines) lines += l.size();
    EXPECT_GT(lines, 0u);
  }
}

}  // namespace
