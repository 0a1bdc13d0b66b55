// The numerical core of kriging and cokriging at one prediction location (a
// point or a rectangular block): the bordered cokriging system with
// polynomial trend constraints and smooth-search weights, its solve, the
// prediction and the two variances.
//
// The caller (the kriging predictor) gathers the neighbours of every variable
// into the workspace's datum buffer; these routines centre the values, fill
// the system matrix and right-hand side from the CombinedSillModels, solve
// and evaluate. Everything a prediction writes lives in the KrigingWorkspace,
// one per thread; the model (KrigingSystemModel) is only read, so any number
// of threads may predict with one model at once. The workspace keeps its
// arrays between calls and grows them only when a larger system comes, so
// steady prediction allocates nothing.
//
// Codes: 0; 6 (a variable has fewer neighbours than trend terms, the finder
// weights of a trend-carrying variable sum below 0.05, or the trend part of
// the system is singular); 4 (the covariance block is not positive
// definite); 2 (memory).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/kriging/kriging_solver.h"
#include "qeengine/combined_sill_models.h"

namespace qe_ns {

// One buffered neighbour.
struct KrigingDatum {
  int64_t record = -1;
  double x = 0.0;   // absolute coordinates
  double y = 0.0;
  double rx = 0.0;  // relative to the prediction location
  double ry = 0.0;
  double value = 0.0;   // transformed by the modifier chain, then centred
  uint8_t flag = 0;
  double weight = 1.0;  // the finder weight c (1 without a taper)
  int32_t variable = 0;
  int32_t dataSet = 0;
};

// The normalised Hermite polynomial H_n(y), supplied by the disjunctive
// kriging code for requests with hermiteOrder >= 0.
using HermitePolynomial = double (*)(int32_t n, double y);

// What the kernels read of the predictor: its covariance model and its trend
// description (arrays of the predictor, borrowed).
struct KrigingSystemModel {
  const CombinedSillModels* sills = nullptr;
  uint32_t nVariables = 1;
  const int32_t* trendOrder = nullptr;      // [4]: 0 none .. 4 cubic
  const int32_t* trendTermCount = nullptr;  // [4]: 0, 1, 3, 6, 10
  const int32_t* trendOffset = nullptr;     // [5]: running totals of the term counts
  const double* variableStdDev = nullptr;   // [4]
  double minimumVariance = 0.0;             // a kriging variance not above it gives standard error 0
  HermitePolynomial hermite = nullptr;
  // Identifies this model configuration for the reuse of pair covariances
  // between neighbourhoods (PairCovarianceCache); the predictor draws a new
  // number whenever it is prepared. 0: no reuse.
  uint64_t generation = 0;
};

// A process-wide number for KrigingSystemModel::generation, never 0 and never
// the same twice.
uint64_t NextKrigingModelGeneration();

class PairCovarianceCache;

// What the fills look up of a model per pair of variables (shift and
// micro-scale weight) and per variable (full variance), kept in the
// workspace for one model generation (0: not kept).
struct KrigingModelTables {
  uint64_t generation = 0;
  double shift[4][4][2];
  double w[4][4];
  double variance[4];
};

// One request, built by the caller.
struct CoKrigingPredictionParameters {
  double x = 0.0;  // the prediction location (a block's centre)
  double y = 0.0;
  bool nuggetInBlockVariance = false;  // block-to-block covariances use option 2 instead of 1
  bool excludeNuggetAtTarget = false;  // datum-to-location covariances use option 0 instead of 1
  int32_t hermiteOrder = -1;           // n >= 0: every covariance C becomes (C / (s_i s_j))^n
  bool keepCorrelations = false;       // also keep the unweighted correlations
  const double* blockOrigin = nullptr;  // first block point (the location for a point)
  const double* blockStep = nullptr;    // (dx, dy); (0, 0) for a point
  const int32_t* blockCount = nullptr;  // (nx, ny); (1, 1) for a point
  bool trendOnly = false;               // the covariance part of the right-hand side is zero
  bool wantPrediction = true;
  bool wantVariance = true;
  // Results.
  double prediction = 0.0;
  double standardError = 0.0;
  double auxStandardError = 0.0;
  double blockVariance = 0.0;
  double lambdaC = 0.0;
  double muF = 0.0;
  double smoothingCorrection = 0.0;
  // The left-out record of a cross-validation request.
  int32_t cvVariable = -1;
  int64_t cvRecord = -1;
};

// The per-thread buffers of one prediction.
class KrigingWorkspace {
 public:
  KrigingWorkspace();
  // Copies keep the datum vector and the scalars; the arrays are made again on use.
  KrigingWorkspace(const KrigingWorkspace& other);
  KrigingWorkspace& operator=(const KrigingWorkspace& other);
  ~KrigingWorkspace();

  std::vector<KrigingDatum> data;
  int32_t nData = 0;
  int32_t nTrend = 0;
  int32_t nTotal = 0;
  double localMean = 0.0;
  // nTotal rows (row pointers into one block) and the right-hand side.
  double** matrix = nullptr;
  double* rhs = nullptr;
  // nData x nData and nData, with keepCorrelations.
  double** correlationMatrix = nullptr;
  double* correlationVector = nullptr;
  // The solution: data weights lambda, then the trend multipliers mu.
  double* weights = nullptr;

  // Grows the arrays to hold a system of n unknowns; false when memory is
  // short (the old arrays are kept).
  bool Reserve(uint32_t n, bool correlations);

 private:
  void Release();

  uint32_t capacity_ = 0;
  uint32_t correlationCapacity_ = 0;
  // The matrix of the fill before, swapped with matrix by each fill that
  // has a pair cache: a fill of unit finder weights leaves its covariances
  // there unweighted, so the next fill reads the pairs it shares from it
  // and the cache's own square need not be written.
  double** spareMatrix_ = nullptr;
  // The last fill ended with its pair covariances in the matrix (unit
  // weights), not in the cache's square.
  bool cacheInMatrix_ = false;
  double* block_ = nullptr;  // rhs and weights
  KrigingSolver solver_;
  std::unique_ptr<PairCovarianceCache> pairCache_;  // made on first use
  // Reuse between consecutive predictions with the same neighbours: the
  // matrix holds a plain fill (no Hermite power, no correlations) of the
  // cache's last neighbourhood with these finder weights, and the solver
  // holds the factorisation of its covariance block and, until a trend row
  // changes, of its trend part.
  bool fillValid_ = false;
  bool covarianceFactorValid_ = false;
  bool trendFactorValid_ = false;
  int32_t filledData_ = 0;
  int32_t filledTotal_ = 0;
  // The finder weights of that fill: all 1, or filledWeights_.
  bool filledUnitWeights_ = false;
  std::vector<double> filledWeights_;
  // The fills' copies of the data's coordinates, weights and variables, and
  // the pairs and lags they evaluate together.
  std::vector<double> fillScratch_;
  std::vector<uint32_t> fillVariables_;
  std::vector<uint64_t> fillPairs_;
  std::vector<double> fillWeightRun_;  // one variable's micro-scale weight, once per pair
  KrigingModelTables tables_;
  // The last point's block variance (C_BB of one block point) and what it
  // was computed for; none is kept for a model generation of 0.
  uint64_t pointVarianceGeneration_ = 0;
  bool pointVarianceNugget_ = false;
  int32_t pointVarianceHermite_ = 0;
  uint64_t pointVarianceStep_[2] = {0, 0};
  double pointVariance_ = 0.0;

  friend int FillCovarianceMatrix(KrigingWorkspace&, const KrigingSystemModel&,
                                  const CoKrigingPredictionParameters&);
  friend int FillCovarianceVector(KrigingWorkspace&, const KrigingSystemModel&, const CoKrigingPredictionParameters&);
  friend int CalculateCoKrigingPrediction(KrigingWorkspace&, const KrigingSystemModel&,
                                          CoKrigingPredictionParameters&);
};

// Counts the data and trend unknowns of every variable from the datum buffer
// (data grouped by variable, variable 0 first): 8 when the model has more
// than four variables, a trend order outside 0..4 (or term counts and offsets
// that do not match the orders), or a datum of a variable outside the model
// or out of order; 6 when a variable has fewer data than trend terms. Then, for every variable with trend terms, 6 when
// its finder weights sum below 0.05; otherwise its values are centred on
// their mean (limited to their minimum and maximum), which for variable 0
// becomes localMean.
int PrepareKrigingData(KrigingWorkspace& work, const KrigingSystemModel& model);

// The symmetric system matrix (nTotal x nTotal) and, with keepCorrelations,
// the correlation matrix. Only the lower triangle's covariances are
// evaluated, and of those only the pairs this workspace's last neighbourhood
// did not hold (for a model with a generation). The lag of two data is taken
// from their absolute coordinates, so that a pair's covariance is the same
// wherever the prediction is. 2 when memory is short.
int FillCovarianceMatrix(KrigingWorkspace& work, const KrigingSystemModel& model,
                         const CoKrigingPredictionParameters& request);

// The right-hand side: block-averaged trend rows of variable 0 and
// block-averaged datum-to-block covariances times the finder weights.
int FillCovarianceVector(KrigingWorkspace& work, const KrigingSystemModel& model,
                         const CoKrigingPredictionParameters& request);

// Solves the system (KrigingSolver: the covariance block factored without
// pivoting, the trend part with partial pivoting, pivot threshold FLT_MIN;
// the matrix itself is left as it is) and evaluates the prediction and the
// variances asked for.
int CalculateCoKrigingPrediction(KrigingWorkspace& work, const KrigingSystemModel& model,
                                 CoKrigingPredictionParameters& request);

// One pass over prepared data: FillCovarianceMatrix, FillCovarianceVector
// and CalculateCoKrigingPrediction, stopping at the first non-zero code.
// Several passes (a trend pass, Hermite orders) may follow one
// PrepareKrigingData.
int CalculateCoKrigingPass(KrigingWorkspace& work, const KrigingSystemModel& model,
                           CoKrigingPredictionParameters& request);

// PrepareKrigingData, then one pass.
int CalculateCoKriging(KrigingWorkspace& work, const KrigingSystemModel& model,
                       CoKrigingPredictionParameters& request);

// C_BB: the mean covariance of variable 0 over all ordered pairs of block
// points, sum over offsets -(n-1)..(n-1) of (nx - |ix|)(ny - |iy|) C(ix dx,
// iy dy) / (nx ny)^2 (the offset minus the pair's shift; option 2 with
// nuggetInBlockVariance, else 1; the Hermite power applied to each C).
double BlockVariance(const KrigingSystemModel& model, const CoKrigingPredictionParameters& request);

}  // namespace qe_ns
