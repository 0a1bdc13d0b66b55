// Rbf: the radial basis function interpolator over a host's planar points
// (DataVectArr2d), with the optimisation of its kernel parameter.
//
// A prediction takes the neighbours of the location from the host's finder
// (in practice a SearchNeighbours2D over the same array), builds the local
// system of the kernel (models/deterministic/rbf_kernel.h) with one more
// unknown that makes the weights reproduce a constant, solves it and
// returns the weighted combination of the neighbour values: an exact
// interpolator with finder weights 1, a smoothing one with a taper. A
// neighbour of finder weight 0 stays out of the system.
//
// Configuration: init applies the fields of an RbfParams that its flags
// select (qeengine/rbf_params.h); the model's own block keeps the state
// flags. A prediction needs the kernel, kappa, the data and the finder
// (state flags 0xF0) and no SetMethodStop since the last init.
//
// Codes of a prediction: 8 when not ready (NaN); 5 when the finder fails or
// returns more neighbours than it announced (the data mean as the value);
// no neighbour or a singular system is the soft outcome 6 (NaN, err 0; the
// cross-validation row records 6 in Included).
//
// optimizeKappa minimises the sum of squared leave-one-out errors over a
// set of validation points (all points up to 498, a spatially even subset
// growing with the logarithm of the count beyond) with FMin, caching their
// neighbourhoods within memoryLimit.
//
// Ownership: the data array and the finder are the host's and must outlive
// the model and its copies. The model owns its kernel, buffers, matrix and
// validation arrays; copies duplicate all of them.
//
// Threads: none. The model keeps its working state in itself, reports a
// thread limit of 0 and must be used by one thread at a time; a host that
// predicts on several threads gives each its own copy (and its own finder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeengine/cross_validation.h"
#include "qeengine/export.h"
#include "qeengine/fmin.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/rbf_anisotropy.h"
#include "qeengine/rbf_params.h"
#include "qeengine/state_stream.h"

class RbfKernel;
class SearchNeighbours2D;
namespace qe_ns {
class RbfPairValues;
}

class QE_EXPORT Rbf : public InWApproximator, public CrossValidation, public FMin {
 public:
  static constexpr int32_t kStateVersion = 4;
  static constexpr const char* kStateTag = "rbf";
  // More data points than this take a subset as validation points.
  static constexpr int32_t kAllValidationPoints = 498;

  Rbf();
  // Deep copies; std::bad_alloc when memory runs out.
  Rbf(const Rbf& other);
  Rbf& operator=(const Rbf& other);
  ~Rbf() override;

  // ---- the model -----------------------------------------------------------------
  // Applies the fields p->flags select: 0, or 2 when the kernel (or a type
  // outside 0 to 4) or the neighbour buffer cannot be had; the fields after
  // the failing one are then not applied and the state flags not updated.
  // A null data array or finder is applied as none.
  int init(const RbfParams* p);
  // The parameter block with flags 0.
  void GetParams(RbfParams& p) const;
  // Drops what the flags own and clears them (0x01, 0x04, 0x08 stay).
  void clear(uint32_t flags);
  // Refuses predictions (8) until the next init.
  void SetMethodStop() { methodStopped = true; }
  // The state flags.
  uint32_t GetStateFlags() const { return params.flags; }
  const RbfAnisotropy& GetAnisotropy() const { return anisotropy; }

  // Finds the kernel parameter with the least leave-one-out error over the
  // validation points: 0 with it in result (also the model's kappa, state
  // flag 0x20); 1 without kernel, data or finder, or when the minimiser
  // fails; 5 when a neighbourhood cannot be fetched; 8 when the minimum or
  // the search interval is not finite; 25 when cancelled. A failure keeps
  // the previous kappa (also in the kernel).
  int optimizeKappa(double& result, const volatile int32_t& cancel);
  // The sum of squared leave-one-out errors of the validation points (the
  // first one left out) for the search variable t; 1.7976931348623157e308
  // when a neighbourhood cannot be fetched, a system cannot be solved or the
  // flag is raised.
  double fminF(double t, const volatile int32_t& cancel) override;

  // The validation points of the last optimisation (built on the first one
  // after the data were set).
  int32_t GetnValidation() const { return nValidation; }
  const int32_t* GetValidationIndices() const { return validationIndices; }

  // The state stream: "rbf", version 4, the data's digest, the parameters,
  // the finder's own stream. Reading follows the stored presence bytes and
  // then applies the fields as init would; 29 for another tag, version or
  // kernel type.
  int StreamSaverCheckVersionFunction(qe_ns::StreamCursor* cursor, uint32_t* size, int mode);

  // ---- InWApproximator -----------------------------------------------------------
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override { return nullptr; }
  // The status and the flag are ignored; see the codes above.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // The neighbours of the last prediction: their number (-1 for none).
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  // lambda into weight, the record index into id, its source identifier;
  // the result |lambda| / sum |lambda| (0 when the sum is not positive).
  // Past the last neighbour NaN, and -1 for id and source identifier.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* id, int32_t* sourceId) override;
  int GetResultType() override { return 0; }
  // 10 without data; 8 for a null pointer.
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  NeighbourFinderParam* GetNeighborFinder(int /*index*/) override { return params.finder; }
  const NeighbourFinderParam* GetNeighborFinder(int /*index*/) const override { return params.finder; }
  // The sampled view of the data's sample values; 10 without data, 2 on an
  // exception. cancel is not read.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- CrossValidation -----------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return 0; }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return nullptr; }
  int64_t GetnCrossValidationPoints() override;
  // count = 1; columns 0, 26, 27, 28, 30 and 43.
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  // One row: 8 when not ready or for a record outside the data; 5 when the
  // neighbourhood cannot be fetched; otherwise 0 with the prediction, or
  // Included 6 for no neighbour or a singular system.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;

 private:
  // Prediction at a location without record excluded (-1 none): 0 with the
  // value, 5 (value the data mean), 6 (no neighbour or singular; NaN).
  int Predict(const double* xy, int32_t excluded, double& value);
  // The neighbourhood of a location into pointBuffer: 0, or 5 (lastError).
  int fetchNeighbours(const double* xy, int32_t excluded);
  // Builds and solves the system of the current neighbourhood at xy and
  // writes the prediction: false when memory runs out or it is singular.
  bool solveLocal(const double* xy, double& value);
  bool reserveMatrix(int32_t unknowns);
  void freeMatrix();
  void copyFrom(const Rbf& other);
  void swapState(Rbf& other);
  void releaseAll();
  bool Ready() const { return (params.flags & kRbfReadyFlags) == kRbfReadyFlags; }

  // Optimisation steps (rbf_optimiser.cpp).
  int optimizeKernel(double& result, const volatile int32_t& cancel);
  int minimizeE(double& result, double lo, double hi, const volatile int32_t& cancel);
  int createIndicesCV(const volatile int32_t& cancel);
  int initNeighboursCV(const volatile int32_t& cancel);
  void clearNeighboursCV();
  int findNeighboursCV(int k, int32_t excluded);
  void freeValidation();

  bool methodStopped = true;
  int32_t nPoints = 0;
  RbfParams params;
  RbfKernel* kernel = nullptr;
  RbfAnisotropy anisotropy;
  // Cross-validation state.
  int32_t nValidation = 0;  // negative: not built
  int32_t* validationIndices = nullptr;
  int32_t* cacheOffsets = nullptr;  // nValidation + 1; -1: not cached
  RbfNeighbour* cacheRecords = nullptr;
  int64_t cacheCapacity = 0;
  int32_t maxNeighbours = 0;
  // The finder when it is exactly a sector search, whose neighbourhood is
  // read in one call into the found arrays (maxNeighbours each).
  SearchNeighbours2D* sectorFinder = nullptr;
  std::vector<int64_t> foundRecords;
  std::vector<double> foundWeights;
  RbfNeighbour* pointBuffer = nullptr;  // one per data point
  int32_t nNeighbours = 0;              // -1: none
  RbfNeighbour* neighbours = nullptr;   // pointBuffer or a slice of cacheRecords
  // The linear system in matrixStore (32-byte aligned, matrixDoubles
  // doubles): the right-hand side, the rows, then the solution (lambda),
  // each of the stride of the last system; room for matrixCapacity
  // unknowns.
  double* matrixStore = nullptr;
  double* lambda = nullptr;
  int32_t matrixCapacity = 0;
  size_t matrixDoubles = 0;
  // The kernel values of the last system's pairs (scratch: copies start
  // without).
  qe_ns::RbfPairValues* pairValues = nullptr;
  double dataMean = 0.0;
  int32_t lastError = 0;
  int32_t weightCursor = 0;
  double weightSum = 0.0;
};
