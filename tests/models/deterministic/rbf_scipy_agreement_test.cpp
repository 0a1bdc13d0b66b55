// Agreement with SciPy's RBFInterpolator (Debian's python3-scipy) on data
// generated here. SciPy only serves as an independent comparison: the test
// writes the data and the jobs, runs a short Python program that fits and
// evaluates, and reads the numbers back; without SciPy the test is skipped.
//
// Correspondences (degree 0, smoothing 0 is the same system when the finder
// gives the k nearest with weight 1; neighbors=k, or None for all points):
// kernel 2 <-> multiquadric with epsilon 1/|kappa|, 3 <-> inverse_multiquadric
// with 1/|kappa|, 4 <-> thin_plate_spline with |kappa|. Anisotropy: SciPy
// sees the coordinates mapped by the model's transform. A taper weight w is
// SciPy's per-point smoothing 1/w^2 - 1 (kernel 3) or 1 - 1/w^2 (kernel 2).
// Kernels 0 and 1 have no SciPy kernel; their radial functions are compared
// with E1 + ln x + gamma and ln(x/2) + K0 + gamma of scipy.special.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/deterministic/rbf_kernel.h"
#include "qeengine/data_table.h"
#include "rbf_test_data.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Fits and evaluates every job of the jobs file, one prediction a line.
constexpr const char* kProgram = R"PY(
import sys
import warnings
warnings.simplefilter("ignore")  # degree 0 with the thin-plate spline is meant
import numpy as np
from scipy.interpolate import RBFInterpolator
from scipy import special
out = []
with open(sys.argv[1]) as f:
    lines = [l.split() for l in f if l.strip()]
i = 0
while i < len(lines):
    head = lines[i]; i += 1
    if head[0] == 'special':
        kind, n = head[1], int(head[2])
        for row in lines[i:i + n]:
            x = float(row[0])
            if kind == 'ein':
                out.append(special.exp1(x) + np.log(x) + np.euler_gamma)
            else:
                out.append(np.log(x / 2) + special.k0(x) + np.euler_gamma)
        i += n
        continue
    kernel, eps, neighbors, n, m = head[1], float(head[2]), int(head[3]), int(head[4]), int(head[5])
    pts = np.array([[float(v) for v in r] for r in lines[i:i + n]]); i += n
    q = np.array([[float(v) for v in r] for r in lines[i:i + m]]); i += m
    smoothing = pts[:, 3] if pts.shape[1] > 3 else 0.0
    f = RBFInterpolator(pts[:, :2], pts[:, 2], kernel=kernel, epsilon=eps, degree=0, smoothing=smoothing,
                        neighbors=None if neighbors < 0 else neighbors)
    out.extend(f(q))
print('\n'.join('%.17g' % v for v in out))
)PY";

bool HaveScipy() {
  if (::access(kPython, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kPython, {"-c", "import scipy.interpolate, scipy.special; print('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// Jobs and the model's own answers, compared once SciPy has run.
class Jobs {
 public:
  void Fit(const char* kernel, double epsilon, int neighbors, const std::vector<std::array<double, 4>>& points,
           const std::vector<std::array<double, 2>>& queries, const std::vector<double>& ours, double tolerance,
           const std::string& what) {
    text_ << "fit " << kernel << " " << Text(epsilon) << " " << neighbors << " " << points.size() << " "
          << queries.size() << "\n";
    for (const auto& p : points) {
      text_ << Text(p[0]) << " " << Text(p[1]) << " " << Text(p[2]);
      if (!std::isnan(p[3])) text_ << " " << Text(p[3]);
      text_ << "\n";
    }
    for (const auto& q : queries) text_ << Text(q[0]) << " " << Text(q[1]) << "\n";
    for (double v : ours) expected_.push_back({v, tolerance, what});
  }
  void Special(const char* kind, const std::vector<double>& xs, const std::vector<double>& ours, double tolerance) {
    text_ << "special " << kind << " " << xs.size() << "\n";
    for (double x : xs) text_ << Text(x) << "\n";
    for (double v : ours) expected_.push_back({v, tolerance, kind});
  }
  void RunAndCompare(const qe_test::ScratchFolder& folder) {
    const std::string jobs = folder.File("jobs.txt"), program = folder.File("fit.py");
    std::ofstream(jobs) << text_.str();
    std::ofstream(program) << kProgram;
    const auto r = qe_test::RunCommand(kPython, {program, jobs}, {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::istringstream in(r.output);
    std::vector<double> theirs;
    for (double v; in >> v;) theirs.push_back(v);
    ASSERT_EQ(theirs.size(), expected_.size()) << r.output;
    for (size_t i = 0; i < theirs.size(); ++i) {
      EXPECT_NEAR(expected_[i].value, theirs[i], expected_[i].tolerance) << expected_[i].what << " #" << i;
    }
  }

 private:
  struct Expected {
    double value;
    double tolerance;
    std::string what;
  };
  std::ostringstream text_;
  std::vector<Expected> expected_;
};

// Coordinates and values on a grid of 1/1024, so that the text both sides
// read is exact.
double Dyadic(double v) { return std::round(v * 1024.0) / 1024.0; }

std::vector<qe_test::ValuePoint> Data(size_t n, uint64_t seed) {
  std::vector<qe_test::ValuePoint> points = rbf_test::SurfacePoints(n, seed);
  for (auto& p : points) p.x = Dyadic(p.x), p.y = Dyadic(p.y), p.value = Dyadic(p.value);
  return points;
}

std::vector<std::array<double, 2>> Queries(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(5.0, 95.0);
  std::vector<std::array<double, 2>> q(n);
  for (auto& p : q) p = {Dyadic(u(rng)), Dyadic(u(rng))};
  return q;
}

double MaxAbs(const std::vector<qe_test::ValuePoint>& points) {
  double m = 0;
  for (const auto& p : points) m = std::max(m, std::fabs(p.value));
  return m;
}

TEST(RbfScipyAgreement, KernelsNeighboursAnisotropyTaperAndLeaveOneOut) {
  if (!HaveScipy()) GTEST_SKIP() << "python3 with SciPy is not installed";
  qe_test::ScratchFolder folder("rbf-scipy");
  Jobs jobs;
  const size_t n = 300;
  const std::vector<qe_test::ValuePoint> data = Data(n, 77);
  const double zmax = MaxAbs(data);
  const double spacing = 100.0 / std::sqrt(static_cast<double>(n));
  const std::vector<std::array<double, 2>> queries = Queries(40, 78);
  auto asPoints = [](const std::vector<qe_test::ValuePoint>& v) {
    std::vector<std::array<double, 4>> out;
    for (const auto& p : v) out.push_back({p.x, p.y, p.value, std::nan("")});
    return out;
  };
  struct Kind {
    int type;
    const char* scipy;
    bool reciprocal;  // epsilon = 1/|kappa|
  };
  const Kind kinds[] = {{2, "multiquadric", true}, {3, "inverse_multiquadric", true}, {4, "thin_plate_spline", false}};
  for (const Kind& kind : kinds) {
    for (double kappa : {0.5 * spacing, spacing, 2.0 * spacing}) {
      for (int k : {16, -1}) {
        // A global system of all 300 points with the widest kernel is too
        // ill-conditioned for two elimination orders to agree to 1e-10.
        if (k < 0 && kappa > spacing) continue;
        rbf_test::Fixture f(data, kind.type, kappa, k < 0 ? static_cast<int>(n) : k);
        std::vector<double> ours;
        for (const auto& q : queries) {
          int err = -1;
          ours.push_back(f.model.InPointFunc(nullptr, q.data(), err, false));
          EXPECT_EQ(err, 0);
        }
        jobs.Fit(kind.scipy, kind.reciprocal ? 1.0 / kappa : kappa, k, asPoints(data), queries, ours, 1e-10 * zmax,
                 std::string(kind.scipy) + " kappa " + Text(kappa) + " k " + std::to_string(k));
      }
    }
  }

  // Anisotropy: all points as neighbours, SciPy on the mapped coordinates.
  {
    rbf_test::Fixture f(data, kRbfInverseMultiquadric, spacing, static_cast<int>(n));
    RbfParams a;
    a.flags = kRbfAnisotropyRatio | kRbfAnisotropyAngle;
    a.anisotropyRatio = 3.0f;
    a.anisotropyAngle = 0.5f;
    ASSERT_EQ(f.model.init(&a), 0);
    const RbfAnisotropy& m = f.model.GetAnisotropy();
    std::vector<std::array<double, 4>> mapped;
    for (const auto& p : data) {
      double tx, ty;
      m.Transform(p.x, p.y, tx, ty);
      mapped.push_back({tx, ty, p.value, std::nan("")});
    }
    std::vector<std::array<double, 2>> mappedQueries;
    std::vector<double> ours;
    for (const auto& q : queries) {
      int err;
      ours.push_back(f.model.InPointFunc(nullptr, q.data(), err, false));
      double tx, ty;
      m.Transform(q[0], q[1], tx, ty);
      mappedQueries.push_back({tx, ty});
    }
    jobs.Fit("inverse_multiquadric", 1.0 / spacing, -1, mapped, mappedQueries, ours, 1e-10 * zmax, "anisotropy");
  }

  // Taper weights: per query, SciPy fits the finder's neighbours with the
  // smoothing of each weight.
  for (const Kind& kind : {kinds[0], kinds[1]}) {
    rbf_test::Fixture f(data, kind.type, spacing, 40, true);
    NeighboursSearchParam taper = rbf_test::Nearest(40);
    taper.a = taper.b = 2.5 * spacing;
    taper.minNeighbours = 0;
    taper.searchMode = 2;
    taper.flags = kNeighbourTaperFlag;
    taper.t = 0.5;
    ASSERT_EQ(f.finder.SetParam(&taper), 0);
    for (const auto& q : Queries(8, 90 + kind.type)) {
      int err;
      const double ours = f.model.InPointFunc(nullptr, q.data(), err, false);
      ASSERT_EQ(f.finder.FindNeighbors(nullptr, q.data(), -1, false, nullptr), 0);
      f.finder.SetAtStart(nullptr);
      std::vector<std::array<double, 4>> subset;
      for (int i = 0, count = f.finder.GetnNeighbours(nullptr); i < count; ++i) {
        double w = 1.0;
        const int64_t id = f.finder.NextNeighbour(nullptr, nullptr, &w, nullptr);
        if (w == 0.0) continue;
        const auto& p = data[static_cast<size_t>(id)];
        const double s = kind.type == kRbfInverseMultiquadric ? 1.0 / (w * w) - 1.0 : 1.0 - 1.0 / (w * w);
        subset.push_back({p.x, p.y, p.value, s});
      }
      ASSERT_GT(subset.size(), 3u);
      jobs.Fit(kind.scipy, 1.0 / spacing, -1, subset, {q}, {ours}, 1e-10 * zmax, std::string("taper ") + kind.scipy);
    }
  }

  // Leave-one-out rows: SciPy fitted without the row, its k nearest.
  {
    rbf_test::Fixture f(data, kRbfMultiquadric, spacing, 16);
    auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
    using F = share_ns::FieldStorageBase;
    const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted};
    ASSERT_TRUE(table->Init(6, ids, nullptr));
    ASSERT_TRUE(table->SetnRecords(static_cast<int64_t>(n), true));
    for (int64_t row : {int64_t{0}, int64_t{41}, int64_t{150}, int64_t{299}}) {
      ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, row, table.get()), 0);
      double predicted;
      table->GetField(row, F::kPredicted, &predicted, 0);
      std::vector<qe_test::ValuePoint> without = data;
      without.erase(without.begin() + row);
      const auto& p = data[static_cast<size_t>(row)];
      jobs.Fit("multiquadric", 1.0 / spacing, 16, asPoints(without), {{p.x, p.y}}, {predicted}, 1e-10 * zmax,
               "leave one out row " + std::to_string(row));
    }
  }

  // Kernels 0 and 1: their radial functions against scipy.special.
  const std::vector<double> xs = {0.001, 0.1, 1.0, 2.0, 2.0000001, 5.0, 12.0, 20.0, 20.365, 30.0};
  std::vector<double> ein, tension;
  for (double x : xs) {
    ein.push_back(x < 20.365 ? rbf_kernel::EntireExponentialIntegral(x) : std::log(x) + 0.5772156649);
    tension.push_back(rbf_kernel::TensionSpline(x));
  }
  jobs.Special("ein", xs, ein, 1e-9);
  jobs.Special("tension", xs, tension, 1e-7);

  jobs.RunAndCompare(folder);
}

}  // namespace
