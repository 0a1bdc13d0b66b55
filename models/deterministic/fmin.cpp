#include "qeengine/fmin.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The single-precision 1 % and the smallest normal float, widened: the fit
// test and the narrowest first bracket.
constexpr double kFitTolerance = static_cast<double>(0.01f);
constexpr double kFloatMin = 1.1754943508222875e-38;
constexpr double kStepGrowth = 1.3;

}  // namespace

FMin::~FMin() { release(); }

void FMin::release() {
  std::free(nodes);
  nodes = nullptr;
  nNodes = 0;
  nodesCapacity = 0;
}

bool FMin::grow() {
  if (nNodes < nodesCapacity) return true;
  const int capacity = nodesCapacity > 0 ? nodesCapacity * 2 : 4;
  void* grown = std::realloc(nodes, sizeof(DblPoint) * static_cast<size_t>(capacity));
  if (grown == nullptr) return false;
  nodes = static_cast<DblPoint*>(grown);
  nodesCapacity = capacity;
  return true;
}

int FMin::addnode(double x, const volatile int32_t& cancel) {
  if (!grow()) return -1;
  nodes[nNodes] = {x, fminF(x, cancel)};
  ++nNodes;
  return 0;
}

int FMin::insertnode(int at, double x, const volatile int32_t& cancel) {
  if (!grow()) return -1;
  const double v = fminF(x, cancel);
  std::memmove(nodes + at + 1, nodes + at, sizeof(DblPoint) * static_cast<size_t>(nNodes - at));
  nodes[at] = {x, v};
  ++nNodes;
  return 0;
}

void FMin::getparabola(double& a, double& b, double& c, int i, int j, int k) const {
  const double xi = nodes[i].x, xj = nodes[j].x, xk = nodes[k].x;
  const double vi = nodes[i].value, vj = nodes[j].value, vk = nodes[k].value;
  a = -(vk * (xj - xi) + vi * (xk - xj) + vj * (xi - xk)) / ((xk - xj) * (xj - xi) * (xi - xk));
  b = (vj - vi) / (xj - xi) - (xi + xj) * a;
  c = vi - a * xi * xi - b * xi;
}

int FMin::checkUnfit(int m) const {
  double a, b, c;
  getparabola(a, b, c, m - 3, m - 2, m - 1);
  const double x = nodes[m].x, v = nodes[m].value;
  // The tolerance is relative to |v|: a signed one would call every
  // negative sample unfit.
  return std::fabs(c + (a * x + b) * x - v) > kFitTolerance * std::fabs(v) + kFloatMin ? 1 : 0;
}

int FMin::first4(double a, double b, int n, int maxNodes, const volatile int32_t& cancel) {
  const double h = (b - a) / n;
  if (addnode(a, cancel) != 0 || addnode(a + h, cancel) != 0) return -1;
  if (nodes[1].value > nodes[0].value) {
    // Rising at once: look closer to a, in thirds of the first step.
    if (insertnode(1, nodes[0].x + h / 3, cancel) != 0) return -1;
    if (insertnode(2, nodes[1].x + h / 3, cancel) != 0) return -1;
  } else {
    if (addnode(nodes[1].x + h, cancel) != 0) return -1;
    if (addnode(nodes[2].x + h, cancel) != 0) return -1;
  }
  while (checkUnfit(3) != 0) {
    if (nNodes >= maxNodes) return 1;
    if (nodes[2].x - nodes[0].x < kFloatMin) return 1;
    if (insertnode(1, (nodes[0].x + nodes[1].x) / 2, cancel) != 0) return -1;
    if (cancel != 0) return 2;
  }
  return 0;
}

int FMin::findmin(DblPoint& answer, double b, int maxNodes, const volatile int32_t& cancel) {
  if (nodes[1].value >= nodes[0].value || nodes[2].value >= nodes[1].value) return refine(answer, 1, cancel);
  if (nodes[3].value >= nodes[2].value) return refine(answer, 2, cancel);
  if (cancel != 0) return 2;
  int i = 4;
  for (;;) {
    if (i >= nNodes) {
      if (nNodes >= maxNodes) return 1;
      const double next = nodes[i - 1].x + kStepGrowth * (nodes[i - 1].x - nodes[i - 2].x);
      if (addnode(next < b ? next : b, cancel) != 0) return -1;
    }
    if (checkUnfit(i) != 0) {
      if (nNodes >= maxNodes) return 1;
      if (insertnode(i, (nodes[i - 1].x + nodes[i].x) / 2, cancel) != 0) return -1;
      // A midpoint no lower than its left neighbour brackets the minimum:
      // the samples beyond it are no longer needed.
      if (nodes[i].value >= nodes[i - 1].value) nNodes = i + 1;
    } else {
      if (nodes[i].value >= nodes[i - 1].value || nodes[i].x == b) return refine(answer, i - 1, cancel);
      ++i;
    }
    if (cancel != 0) return 2;
  }
}

int FMin::refine(DblPoint& answer, int i, const volatile int32_t& cancel) {
  int best = i;
  if (nodes[i].value > nodes[i - 1].value) best = i - 1;
  if (nodes[best].value > nodes[i + 1].value) best = i + 1;
  double a, b, c;
  getparabola(a, b, c, i - 1, i, i + 1);
  const double vertex = -0.5 * b / a;
  // A flat parabola (constant samples) has no vertex: keep the best sample.
  if (!std::isfinite(vertex) || vertex < nodes[i - 1].x || vertex > nodes[i + 1].x) {
    answer = nodes[best];
  } else {
    const double v = fminF(vertex, cancel);
    answer = v > nodes[best].value ? nodes[best] : DblPoint{vertex, v};
  }
  return cancel != 0 ? 2 : 0;
}

int FMin::getFirstMinF(double& xmin, double& fmin, double a, double b, int n, int maxNodes,
                       const volatile int32_t& cancel) {
  release();
  const int capacity = n > 4 ? n : 4;
  nodes = static_cast<DblPoint*>(std::malloc(sizeof(DblPoint) * static_cast<size_t>(capacity)));
  if (nodes == nullptr) return -1;
  nodesCapacity = capacity;
  int r = first4(a, b, n, maxNodes, cancel);
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  DblPoint answer{kNone, kNone};
  if (r == 0) r = findmin(answer, b, maxNodes, cancel);
  if (r == 1) {
    // Out of samples: the first local minimum in sample order.
    int j = 1;
    while (j < nNodes && nodes[j].value <= nodes[j - 1].value) ++j;
    answer = nodes[j - 1];
    r = 0;
  }
  if (std::isnan(answer.x)) {
    // Cancelled (or out of memory) before an answer: the best point known
    // so far, else 0.
    answer = {0.0, 0.0};
    for (int k = 0; k < nNodes; ++k) {
      if (k == 0 || nodes[k].value < answer.value) answer = nodes[k];
    }
  }
  xmin = answer.x;
  fmin = answer.value;
  release();
  return r;
}
