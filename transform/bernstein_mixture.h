// The warp of the multi-skew fit: B(u) = sum over k < M of w_k I_u(k + 1,
// M - k), the distribution function of a mixture of the M beta distributions
// Beta(k + 1, M - k) (the Bernstein basis of degree M - 1) on [0, 1], M = 1
// to 8; M = 1 gives B(u) = u.
//
// The fit side: the data's probabilities u = G(x) under the base marginal
// are binned into 256 M equal bins, the weights w are fitted to the bins by
// expectation-maximisation and light components are pruned. The evaluation
// side: B by its polynomial with precomputed binomial coefficients, its
// inverse by bisection, and its density. Functions over caller-owned arrays;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancel_flag.h"
#include "transform/marginal_distribution.h"

namespace qe_ns {

inline constexpr uint32_t kMaxBernsteinComponents = 8;
// The bins per component of the probability histogram.
inline constexpr uint32_t kBernsteinBinsPerComponent = 256;
// The EM stops when the log-likelihood grows by less than ln(1 - 1e-5) in
// one iteration, or after 10,000 iterations.
inline constexpr double kBernsteinEmTolerance = 1e-5;
inline constexpr int kBernsteinEmMaxIterations = 10000;

// The non-empty bins of the data's probabilities: position (b + 0.5) / nb of
// bin b and its total weight.
struct ProbabilityHistogram {
  std::vector<double> positions;
  std::vector<double> weights;
};

// Bins u_i = g.Cdf(x_i) into 256 * M bins (u >= 1 into the last). 0; 25 when
// the flag is raised (tested before each value and each bin); 47 for a
// probability that is not a number; 2 for memory.
int BuildProbabilityHistogram(const MarginalDistribution& g, uint32_t n, const double* values, const double* weights,
                              uint32_t M, const CancelPointer volatile& cancel, ProbabilityHistogram* histogram);

// The densities of Beta(k + 1, M - k), k < M, at u: exp(k ln u + l_k + (M - 1
// - k) ln(1 - u)) with l_k = ln(M C(M - 1, k)); 1 for M = 1; (M, 0, .., 0) for
// u <= 0 and (0, .., 0, M) for u >= 1.
void BernsteinBasisRow(uint32_t M, double u, double* row);

// The basis at every position, row after row of M values.
std::vector<double> BernsteinBasis(uint32_t M, const std::vector<double>& positions);

// EM for the weights w[0 .. M-1] (in: start weights; out: fitted) over bins
// positions with weights counts and their basis rows. *logLikelihood is the
// log-likelihood of the last iteration, computed with the weights before its
// update. 0; 47 when a mixture density falls below the smallest normal double
// or the log-likelihood is not finite.
int BernsteinWeightsEm(const double* basis, const double* counts, size_t bins, uint32_t M, double* w,
                       double* logLikelihood);

// The EM from w, then pruning: repeatedly the lightest untried component
// whose weight is below 0.01 is set to 0 and the EM rerun; the trial is kept
// when its log-likelihood is not lower. A trial ending with 47 is dropped.
// Codes as BernsteinWeightsEm for the first run.
int FitBernsteinWeights(const double* basis, const double* counts, size_t bins, uint32_t M, double* w,
                        double* logLikelihood);

// binomials[j] = C(M, j + 1) for j < M.
void BernsteinBinomials(uint32_t M, uint32_t* binomials);

// B(t), with the M terms C(M, j + 1) t^(j + 1) (1 - t)^(M - 1 - j) stored in
// terms (when not null). B(0) = 0, B(1) = 1.
double BernsteinMixtureCdf(uint32_t M, const uint32_t* binomials, const double* w, double t, double* terms);

// The t with B(t) = p by bisection of [0, 1] to the resolution of the double.
double BernsteinMixtureCdfInverse(uint32_t M, const uint32_t* binomials, const double* w, double p, double* terms);

// The density of B at u: sum of w_k M C(M - 1, k) u^k (1 - u)^(M - 1 - k).
double BernsteinMixtureDensity(uint32_t M, const double* w, double u);

}  // namespace qe_ns
