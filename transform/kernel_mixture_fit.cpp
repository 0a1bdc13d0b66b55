/*
 * Fits a mixture of normal densities to ascending weighted values by expectation maximisation, for
 * a given number of kernels or one it selects itself. For each count, three different starting
 * points are iterated to convergence and the one of greatest log-likelihood is kept; the automatic
 * choice repeats this for growing counts and compares penalised likelihoods. The E step fills the
 * shared responsibility arrays that the following M step reads, and both need the arrays sized for
 * the current count beforehand. The data are used through the caller's pointers, which must stay
 * valid while the object fits.
 */
#include "transform/kernel_mixture_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// Floor for divisors and for the argument of the logarithm; smaller weights and products count as
// zero.
constexpr double kTiny = 2e-256;
constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
constexpr double kInverseSqrtPi = 0.5641895835477563;
constexpr uint32_t kLargestKernelCount = 64;
constexpr uint32_t kLargestAutomaticCount = 8;
constexpr int kMaxEmIterations = 10000;
constexpr int kMaxSegmentationPasses = 10000;

// The weighted mean of values [begin, end), or the midpoint of its first and
// last value when the group carries no weight; NaN for an empty group.
double GroupMean(const double* x, const double* v, uint32_t begin, uint32_t end) {
  if (begin >= end) return std::numeric_limits<double>::quiet_NaN();
  double weight = 0.0;
  double sum = 0.0;
  for (uint32_t i = begin; i < end; ++i) {
    weight += v[i];
    sum += v[i] * x[i];
  }
  if (weight < kTiny) return (x[begin] + x[end - 1]) / 2.0;
  return sum / weight;
}

}  // namespace

// Finds the power of ten of the last significant decimal place, looking at six digits per value;
// the finest place of all values wins. 12.5 is scaled to 125000 with e = -4, loses three zeros and
// gives exponent -1, so 0.1; 300 alone would give 100.
double DataResolution(const double* values, uint32_t n) {
  bool found = false;
  int smallest = 0;
  for (uint32_t i = 0; i < n; ++i) {
    double a = std::fabs(values[i]);
    // Skips zeros, NaN, infinities and magnitudes below the limit, for which the scaling loops
    // would give no useful exponent or not end.
    if (!(a >= kSmallestNormalFloat) || std::isinf(a)) continue;
    int e = 0;
    while (a >= 1000000.0) {
      a /= 10.0;
      ++e;
    }
    while (a < 100000.0) {
      a *= 10.0;
      --e;
    }
    double digits = std::round(a);
    int zeros = 0;
    // Rounding can lift 999999.7 to 1000000, which has six zeros, so the limit of seven still
    // strips them all.
    while (zeros < 7 && digits != 0.0 && std::fmod(digits, 10.0) == 0.0) {
      digits /= 10.0;
      ++zeros;
    }
    const int exponent = e + zeros;
    if (!found || exponent < smallest) smallest = exponent;
    found = true;
  }
  return found ? std::pow(10.0, smallest) : 1e38;
}

// Divides by the total weight, so a group of data can be passed as it is. A total of zero gives
// NaN, which the callers' negated comparisons catch.
double WeightedVariance(const double* values, const double* weights, uint32_t n) {
  double weight = 0.0;
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    weight += weights[i];
    sum += weights[i] * values[i];
  }
  const double mean = sum / weight;
  double squares = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double d = values[i] - mean;
    squares += weights[i] * d * d;
  }
  return squares / weight;
}

// One-dimensional k-means on sorted values: group g is the range from bounds[g] up to but not
// including bounds[g + 1]. Groups that become empty are dropped, so fewer than K groups may come
// back and the caller has to compare the count.
void KernelSegmentation(const double* x, const double* v, uint32_t n, uint32_t K, std::vector<uint32_t>* bounds,
                        std::vector<double>* means) {
  std::vector<uint32_t>& b = *bounds;
  std::vector<double>& mean = *means;
  b.assign(K + 1, n);
  for (uint32_t k = 0; k < K; ++k) {
    // Starts with groups of nearly equal size: n = 10 and K = 4 give the bounds 0, 3, 5, 8, 10.
    b[k] = static_cast<uint32_t>(std::floor(static_cast<double>(k) * n / K + 0.5));
  }
  const auto recomputeAll = [&]() {
    mean.resize(b.size() - 1);
    for (size_t g = 0; g + 1 < b.size(); ++g) mean[g] = GroupMean(x, v, b[g], b[g + 1]);
  };
  const auto removeEmpty = [&]() {
    std::vector<uint32_t> kept;
    kept.push_back(b.front());
    for (size_t g = 1; g < b.size(); ++g) {
      if (b[g] != kept.back()) kept.push_back(b[g]);
    }
    if (kept.size() == 1) kept.push_back(b.back());  // all empty: keep one (empty) group
    b.swap(kept);
  };
  if (K == 0) {
    b.assign(1, n);
    mean.clear();
    return;
  }
  removeEmpty();
  recomputeAll();
  double checkedCost = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < kMaxSegmentationPasses; ++pass) {
    // The cost is checked on every seventh pass only, and the loop ends unless it has fallen since
    // the last check. This stops assignments that alternate without gain, and a NaN cost as well.
    if (pass % 7 == 0) {
      double cost = 0.0;
      for (size_t g = 0; g + 1 < b.size(); ++g) {
        for (uint32_t i = b[g]; i < b[g + 1]; ++i) {
          const double d = x[i] - mean[g];
          cost += v[i] * d * d;
        }
      }
      if (!(cost < checkedCost)) break;
      checkedCost = cost;
    }
    bool changed = false;
    // The position runs on from one boundary to the next and is never reset within a pass, which
    // keeps the bounds ascending.
    uint32_t i = 0;
    for (size_t j = 1; j + 1 < b.size(); ++j) {
      while (i < n && x[i] < mean[j - 1]) ++i;
      while (i < n && x[i] < mean[j]) {
        // The first value closer to the upper group's mean.
        if (x[i] - mean[j - 1] > mean[j] - x[i]) break;
        ++i;
      }
      if (b[j] != i) {
        b[j] = i;
        // Both means are refreshed at once, so the next boundary of the same pass already uses
        // them. With means 2 and 6 the value 4 is equally far from both and stays in the lower
        // group, while 4.1 moves to the upper one.
        mean[j - 1] = GroupMean(x, v, b[j - 1], b[j]);
        mean[j] = GroupMean(x, v, b[j], b[j + 1]);
        changed = true;
      }
    }
    removeEmpty();
    recomputeAll();
    if (!changed) break;
  }
}

// A smaller criterion is better, and the reference follows each decrease, even one too small to be
// chosen. From reference 10 with no strikes, 7 is chosen (d = -3), 6.5 is not and adds one strike
// (d = -0.5), and 6.6 adds two more. From no strikes, five results in a row without improvement
// reach 10 and stop the search.
KernelCountRule::Step KernelCountRule::Next(double criterion) {
  const double d = criterion - reference_;
  Step step{false, false};
  if (d < 0.0) {
    if (d < -2.0) {
      step.choose = true;
      if (d < -6.0) strikes_ = 0;
    } else {
      strikes_ += 1;
    }
    reference_ = criterion;
  } else {
    // Also a criterion that is not a number: no improvement.
    strikes_ += 2;
    if (strikes_ > 8) step.stop = true;
  }
  return step;
}

KernelMixtureFit::KernelMixtureFit(const NormalizerSampleData& data, double tolerance,
                                   const CancelPointer volatile& cancel)
    : tolerance_(tolerance),
      n_(data.count),
      sampleSize_(data.sampleSize),
      x_(data.values),
      v_(data.weights),
      cancel_(cancel) {
  resolution_ = DataResolution(x_, n_);
  // Widths are held as c = -1 / (2 variance), so a more negative c is a narrower kernel. A
  // resolution of 0.1 gives cMin_ = -50, the narrowest kernel the M step allows.
  cMin_ = -0.5 / (resolution_ * resolution_);
  variance_ = WeightedVariance(x_, v_, n_);
  cVar_ = -0.5 / variance_;
}

// Makes a * exp(c d^2) integrate to one: a = sqrt(-c / pi), for example 0.3989 for c = -0.5. It
// must be called after each change of c.
void KernelMixtureFit::SetDensityFactor(Component& k) { k.a = std::sqrt(-k.c) * kInverseSqrtPi; }

int KernelMixtureFit::Fit(int32_t K) {
  try {
    if (K == -1) {
      // At least about three values per kernel are required: 20 values allow 7 kernels, 2 values
      // allow one and a single value none.
      const uint32_t largest = std::min((n_ + 1) / 3, kLargestKernelCount);
      if (largest < 1) return kVarianceZero;
      if (!(variance_ > 0.0)) return kVarianceZero;
      return Select(std::min(largest, kLargestAutomaticCount));
    }
    if (K < 0) return kIncorrectParameters;
    if (static_cast<uint32_t>(K) > std::min((n_ + 1) / 3, kLargestKernelCount)) return kIncorrectParameters;
    if (!(variance_ > 0.0)) return kVarianceZero;
    return FitKernels(static_cast<uint32_t>(K));
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
}

int KernelMixtureFit::Select(uint32_t largest) {
  KernelCountRule rule;
  std::vector<Component> chosen;
  double chosenCriterion = 0.0;
  double chosenLl = 0.0;
  bool saved = false;
  int status = kSuccess;
  for (uint32_t K = 1; K <= largest; ++K) {
    status = FitKernels(K);
    if (status != kSuccess) break;
    const KernelCountRule::Step step = rule.Next(criterion_);
    if (step.choose) {
      chosen = components_;
      chosenCriterion = criterion_;
      chosenLl = logLikelihood_;
      saved = true;
    }
    if (step.stop) break;
  }
  // Puts the chosen count back, since the members hold the last count fitted. If a later count
  // failed, its code is still returned although the earlier fit is restored.
  if (saved) {
    components_ = chosen;
    criterion_ = chosenCriterion;
    logLikelihood_ = chosenLl;
  } else if (status == kSuccess) {
    status = FitKernels(1);
  }
  return status;
}

int KernelMixtureFit::FitKernels(uint32_t K) {
  responsibility_.assign(K, std::vector<double>(n_, 0.0));
  total_.assign(n_, 0.0);
  std::vector<Component> trial(K);
  std::vector<Component> best;
  double bestLl = 0.0;
  for (int start = 0; start < 3; ++start) {
    if (start == 0) {
      if (int code = InitialiseBySegmentation(K, trial)) return code;
    } else if (start == 1) {
      InitialiseEvenly(K, trial);
    } else {
      InitialiseByBinnedMass(K, trial);
    }
    double ll = 0.0;
    if (int code = RunEm(trial, &ll)) return code;
    // The first start is taken unconditionally because bestLl has no meaning yet; later ones must
    // be strictly better.
    if (start == 0 || ll > bestLl) {
      best = trial;
      bestLl = ll;
    }
  }
  // The members change only after all three starts have finished, so a failed or cancelled count
  // leaves the previous result.
  components_ = best;
  logLikelihood_ = bestLl;
  // One more kernel costs 3, so it lowers the criterion only if the log-likelihood grows by more
  // than 3. To be chosen against the count before it, it needs a gain above 5, because the rule
  // asks for a drop of more than 2.
  criterion_ = 3.0 * K - bestLl;
  return kSuccess;
}

int KernelMixtureFit::InitialiseBySegmentation(uint32_t K, std::vector<Component>& c) const {
  std::vector<uint32_t> bounds;
  std::vector<double> means;
  KernelSegmentation(x_, v_, n_, K, &bounds, &means);
  if (means.size() != K) return kTransformationProblem;
  for (uint32_t k = 0; k < K; ++k) {
    const uint32_t count = bounds[k + 1] - bounds[k];
    Component& g = c[k];
    g.m = means[k];
    // Groups of fewer than eight values take the variance of the whole data instead of their own.
    g.c = count >= 8 ? -0.5 / WeightedVariance(x_ + bounds[k], v_ + bounds[k], count) : cVar_;
    // No kernel starts narrower than a thirteenth of the data (a NaN too).
    if (!(g.c >= 169.0 * cVar_)) g.c = 169.0 * cVar_;
    g.w = static_cast<double>(count) / n_;
    SetDensityFactor(g);
  }
  return kSuccess;
}

void KernelMixtureFit::InitialiseEvenly(uint32_t K, std::vector<Component>& c) const {
  const double lo = x_[0];
  const double hi = x_[n_ - 1];
  for (uint32_t k = 0; k < K; ++k) {
    Component& g = c[k];
    g.w = 1.0 / K;
    // Centres lie in the middle of K equal sections: the range 0 to 10 with K = 4 gives 1.25,
    // 3.75, 6.25 and 8.75. The variance of each kernel is the data's divided by K.
    g.m = lo + (k + 0.5) * (hi - lo) / K;
    g.c = K * cVar_;
    SetDensityFactor(g);
  }
}

void KernelMixtureFit::InitialiseByBinnedMass(uint32_t K, std::vector<Component>& c) const {
  const double lo = x_[0];
  const double hi = x_[n_ - 1];
  uint32_t i = 0;
  for (uint32_t k = 0; k < K; ++k) {
    // The last bin ends at the greatest value itself, so rounding in the formula cannot leave
    // values out.
    const double upper = k + 1 == K ? hi : lo + (k + 1) * (hi - lo) / K;
    double mass = 0.0;
    while (i < n_ && x_[i] <= upper) mass += v_[i++];
    Component& g = c[k];
    g.w = mass;
    g.m = lo + (k + 0.5) * (hi - lo) / K;
    g.c = K * cVar_;
    SetDensityFactor(g);
  }
}

double KernelMixtureFit::LogLikelihood(const std::vector<Component>& c) const {
  double sum = 0.0;
  for (uint32_t i = 0; i < n_; ++i) {
    double f = 0.0;
    for (const Component& g : c) {
      const double d = x_[i] - g.m;
      f += g.w * g.a * std::exp(g.c * (d * d));
    }
    sum += v_[i] * std::log(std::max(f, kTiny));
  }
  return sampleSize_ * sum;
}

// Needs two loops, because a share can be formed only when the densities of all kernels have been
// added up. The weight of the value is included in its share, so the M step can sum shares without
// looking at the weights.
int KernelMixtureFit::EStep(const std::vector<Component>& c) {
  std::fill(total_.begin(), total_.end(), 0.0);
  for (size_t k = 0; k < c.size(); ++k) {
    if (IsCancelRaised(cancel_)) return kCancelled;
    const Component& g = c[k];
    std::vector<double>& r = responsibility_[k];
    for (uint32_t i = 0; i < n_; ++i) {
      const double d = x_[i] - g.m;
      r[i] = g.w * g.a * std::exp(g.c * (d * d));
      total_[i] += r[i];
    }
  }
  for (size_t k = 0; k < c.size(); ++k) {
    std::vector<double>& r = responsibility_[k];
    for (uint32_t i = 0; i < n_; ++i) {
      const double p = v_[i] * r[i];
      // A value too far from all kernels has total 0; its product is then 0 too, and this test
      // avoids 0 / 0.
      r[i] = p < kTiny ? 0.0 : p / total_[i];
    }
  }
  return kSuccess;
}

int KernelMixtureFit::MStep(std::vector<Component>& c) {
  for (size_t k = 0; k < c.size(); ++k) {
    if (IsCancelRaised(cancel_)) return kCancelled;
    const std::vector<double>& r = responsibility_[k];
    double S = 0.0;
    double sum = 0.0;
    for (uint32_t i = 0; i < n_; ++i) {
      S += r[i];
      sum += r[i] * x_[i];
    }
    Component& g = c[k];
    // The mean has to be final before V is summed around it. A kernel left without shares gets S =
    // 0 and ends with m, w, c and a all zero, so it adds nothing from then on, and the floors keep
    // NaN out.
    g.m = sum / std::max(S, kTiny);
    g.w = S;
    double V = 0.0;
    for (uint32_t i = 0; i < n_; ++i) {
      const double d = x_[i] - g.m;
      V += r[i] * (d * d);
    }
    // Never narrower than the data's resolution.
    g.c = std::max(-0.5 * S / std::max(V, kTiny), cMin_);
    SetDensityFactor(g);
  }
  return kSuccess;
}

int KernelMixtureFit::RunEm(std::vector<Component>& c, double* ll) {
  double L0 = LogLikelihood(c);
  if (!std::isfinite(L0)) return kUnspecifiedError;
  if (int code = EStep(c)) return code;
  double L = L0;
  for (int iteration = 0;; ++iteration) {
    if (int code = MStep(c)) return code;
    // Tested first after five M steps and then after every fourth, against the value of the
    // previous test.
    if (iteration >= 4 && iteration % 4 == 0) {
      L = LogLikelihood(c);
      if (!std::isfinite(L)) return kUnspecifiedError;
      // Stops when the gain is small relative to L0, with L0 = -1000 and a tolerance of 1e-6 below
      // 0.001, and also when the likelihood falls. The equality covers a tolerance or L0 of zero.
      if (std::fabs(tolerance_ * L0) > L - L0 || L == L0) break;
      L0 = L;
    }
    if (iteration + 1 >= kMaxEmIterations) {
      // The last permitted iteration need not be one with a test, so L is computed again to belong
      // to the returned kernels.
      L = LogLikelihood(c);
      if (!std::isfinite(L)) return kUnspecifiedError;
      break;
    }
    if (int code = EStep(c)) return code;
  }
  *ll = L;
  return kSuccess;
}

}  // namespace qe_ns
