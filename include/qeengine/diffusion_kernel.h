// qe_ns::DiffusionKernel: an interpolator whose neighbourhood weights come
// from an exact random walk over a square lattice laid across the data,
// instead of from straight-line distances. Line barriers stop the walk and
// cost rasters slow it (qe_ns::cost_surface2D), so records separated by a
// wall or by costly ground barely interact.
//
// The host uses the final class qe_ns::DiffusionKernel2D:
//   qe_ns::DiffusionKernel2D model;
//   model.SetWeight(w);                 // the bandwidth, required
//   model.SetnIterations(100);          // walk steps per axis
//   model.SetData(&points);             // field 1 values, field 2 weights
//   model.SetCostSurface(&surface);     // optional, after CostSurfaceBuild
//   StatEngineError e = model.Process(true, cancel, progress);
//
// Process lays the lattice (cell size h = sqrt(3 sigma^2 / (2 n)) with
// sigma^2 = w^2 / 2, so that n steps of rate 1/3 have the kernel's
// variance), attaches every record to its nearest usable cell along paths
// around the barriers, fills the transition rates (0 across a barrier or an
// impassable cost), deposits the weights (and in value mode the weighted
// deviations from the mean) and spreads them. Value mode: the data set has
// field 1 and Process is asked for values; density mode otherwise.
//
// The spread fields are copied into a lattice data grid and smoothed by two
// local linear fits (compact quintic kernel of 2.5 cells, around the
// barriers): one of the spread weight W, one of the spread deviation per
// unit of weight V / W, weighted by W. InPointFunc gives the density
// W / h^2, or the value m + sum(k V) / sum(k W) where W reaches the cutting
// threshold (cutting proportion x the kernel's peak x h^2).
//
// Leave-one-out cross-validation removes a record's own spread share by
// re-running the walk for that record alone on a small window around its
// cell, and reads the spread fields at the record's cell.
//
// Ownership: the data set and the cost surface are borrowed and must
// outlive the model. Copies share the processed storages with their source;
// the last holder releases them. Threads: Process excludes every other use;
// afterwards cross-validation rows run at once, one status per thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/cost_surface.h"
#include "qeengine/cross_validation.h"
#include "qeengine/data_storage.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/progress_bar.h"
#include "qeengine/stat_engine_error.h"
#include "qeengine/status_saver.h"
#include "qeengine/stream_saver_keeper.h"

namespace share_ns {
class DataRasterStorage;
}

namespace qe_ns {

class NeighborsShortestPathInt;
struct DiffusionFits;
class WorkerPool;

using DiffusionCellPoints = share_ns::DataStorage<int32_t, 1, 2>;
using DiffusionCellSegments = share_ns::DataStorage<int32_t, 2, 2>;
using DiffusionFloats = share_ns::FileStorage2<float, int64_t, 1>;
using DiffusionGridIndex = share_ns::MixIndexConverter<int64_t, int32_t, 2>;

// The processed results of one Process, saved and restored as one set.
class QE_EXPORT DiffusionStorage : public StatusSaver::StatusSaverFunctionality {
 public:
  static constexpr int32_t kRegisterVersion = 8;
  static constexpr const wchar_t* kRegisterTag = L"DiffusionStorage";

  DiffusionStorage();
  DiffusionStorage(const DiffusionStorage&) = delete;
  DiffusionStorage& operator=(const DiffusionStorage&) = delete;
  ~DiffusionStorage() override;

  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // One record per usable grid cell: its lattice point, field 24 its own
  // record number (what the shortest-path finder reports).
  DiffusionCellPoints cellPoints;
  // Per data record the record of its nearest cell, -1 when none.
  share_ns::FileStorage2<int64_t, int64_t, 1> nearestCell;
  // Transition rates by grid index, one per axis: one per cell, or two
  // (2i, 2i + 1) with directed rates.
  std::unique_ptr<DiffusionFloats> rates[2];
  double mean = std::numeric_limits<double>::quiet_NaN();
  // Value mode only: spread weighted deviations from the mean.
  std::unique_ptr<DiffusionFloats> valueGrid;
  // Spread weights.
  std::unique_ptr<DiffusionFloats> weightGrid;
  // The lattice data grid the local fits read: one record per grid cell,
  // field 18 the spread weight, field 17 (value mode) the spread deviation
  // per unit of spread weight.
  std::unique_ptr<share_ns::DataRasterStorage> lpiGrid;
};

template <class Data, int nRec, int nDim, class Surface, class T>
class DiffusionKernel;

// Per-thread status: the leave-one-out work arrays, made on first use and
// kept for later records.
class QE_EXPORT DiffusionKernelStatus : public sb_ns::BaseClassStatus {
 public:
  DiffusionKernelStatus();
  ~DiffusionKernelStatus() override;

 private:
  template <class Data, int nRec, int nDim, class Surface, class T>
  friend class DiffusionKernel;
  struct Work;
  std::unique_ptr<Work> work_;
  // The statuses of the weight and the value fit, and the number of the
  // fits they were made for (a status made before a Process gets new ones).
  std::unique_ptr<sb_ns::BaseClassStatus> weightFit_;
  std::unique_ptr<sb_ns::BaseClassStatus> valueFit_;
  uint64_t fitsOf_ = 0;
};

template <>
class QE_EXPORT DiffusionKernel<DataStorage2D, 1, 2, cost_surface2D, float> : public InWApproximator,
                                                                              public CrossValidation {
 public:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  static constexpr uint8_t kStateVersion = 4;
  // GetValue's identifier of the integral of the squared density.
  static constexpr int kIntegralSquaredDensity = 10;
  // The warning of a record without a reachable cell.
  static constexpr int32_t kRecordWithoutCell = 110;

  DiffusionKernel();
  DiffusionKernel(const DiffusionKernel& other);
  DiffusionKernel& operator=(const DiffusionKernel& other);
  ~DiffusionKernel() override;

  // ---- settings -----------------------------------------------------------------
  // Bandwidth w: sigma = w sqrt(1/2), the Gaussian peak 1 / (2 pi sigma^2).
  void SetWeight(double w);
  void SetCuttingProportion(double value) { m_cuttingProportion = value; }
  void SetnIterations(int32_t n) { m_nIterations = n; }
  void SetData(DataStorage2D* data) { m_data = data; }
  // Directed rates when the surface has a flow raster.
  void SetCostSurface(cost_surface2D* surface);

  double GetWeight() const { return m_weight; }
  double GetSigma() const { return m_sigma; }
  double GetSigma2() const { return m_sigma2; }
  double GetGaussFactor() const { return m_gaussFactor; }
  double GetCuttingProportion() const { return m_cuttingProportion; }
  int32_t GetnIterations() const { return m_nIterations; }
  double GetNearRadius() const { return m_nearRadius; }
  double GetFitRadius() const { return m_fitRadius; }
  bool IsSymmetricRates() const { return m_symmetricRates; }
  bool IsValueMode() const { return m_valueMode; }
  double GetCellSize() const { return m_cellSize; }
  double GetCuttingThreshold() const { return m_cuttingThreshold; }
  int32_t GetLatticeScale() const { return m_latticeScale; }
  const int32_t* GetDataCells() const { return m_dataCells; }
  const int32_t* GetGridCells() const { return m_gridCells; }
  const int32_t* GetLatticeCells() const { return m_latticeCells; }
  const double* GetLatticeBox() const { return m_latticeBox; }
  // Null before a successful Process.
  const DiffusionStorage* GetDiffusionStorage() const { return m_diffusion.get(); }
  const DiffusionGridIndex& GetGridIndex() const { return m_gridIndex; }
  // True when the last Process restored its results instead of walking.
  bool WasRestored() const { return m_restored; }

  // ---- state ----------------------------------------------------------------------
  // Appends the state stream; throws the integer 1 when a digest fails.
  void AddState(StreamSaverKeeper* keeper) const;
  int getCurState(unsigned char (&digest)[16]) const override;
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);
  // "qe" + the 32 hexadecimal digits of the processing key + "-d".
  int ProcessName(std::wstring& name) const;

  // ---- processing -------------------------------------------------------------------
  StatEngineError Process(bool valueMode, const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  // The same on a given pool (tests, benchmarks).
  StatEngineError Process(bool valueMode, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                          WorkerPool* pool);

  // The rate of the step from cell (x, y) to its next cell along axis
  // (direction +1) or back (-1); needs the lattice of a Process.
  float StepRate(int32_t x, int32_t y, int axis, int direction) const;
  // The lattice point of a world point.
  void WorldToLattice(const double* world, int32_t out[2]) const;

  // ---- InWApproximator ----------------------------------------------------------------
  bool GetBlockAbility() const override { return true; }
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The prediction (value mode) or density at a world point; the soft codes
  // 6 (outside the lattice, no grid neighbour) and 7 (spread weight below
  // the cutting threshold) give NaN with err 0.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // The same with its code: 0, 6, 7, 10 before a successful Process, or a
  // fit's own code.
  int InPointFuncInternal(sb_ns::BaseClassStatus* status, double& out, const double* xy);
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus*, bool) override { return false; }
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus*, int) override { return 0; }
  int GetResultType() override { return m_valueMode ? 0 : 2; }
  int GetResultTypeOrder() const override { return -1; }
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  unsigned GetnNeighborFinders() const override { return 1; }
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- CrossValidation ------------------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  bool IsExplanatoryVariableVariablesSupported() override { return false; }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  int GetValue(int identifier, double& value) override;

  // One record's value (0 in density mode) and weight (1 without field 2).
  bool QueryRecordData(int64_t record, float& value, float& weight) const;

 private:
  struct Run;
  friend struct Run;

  int CheckInputs() const;
  int DeriveLattice();
  int ConvertBarriers(const volatile int32_t& cancel);
  bool BuildNearestNeighborData(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  bool FindNearestNeighbors(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                            WorkerPool* pool);
  int BuildProbabilities(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                         WorkerPool* pool);
  int ProcessData(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  StatEngineError ProcessDataOutputWarnings(const DiffusionStorage& s, const volatile int32_t& cancel,
                                            share_ns::ProgressBar* progress) const;
  int BuildFinder(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  bool CreateLPIData(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress) const;
  int BuildFits(const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  // The status's fit statuses for the current fits; false without memory.
  bool PrepareStatus(DiffusionKernelStatus& status) const;
  // A restored set fits this lattice: sizes, modes and every nearest cell
  // a lattice point of a grid cell.
  bool RestoredSetValid(const DiffusionStorage& s) const;
  // The grid cell of a lattice point record; false when it is none.
  bool CellOfPoint(const DiffusionStorage& s, int64_t record, int32_t cell[2]) const;
  float StepRate(int32_t x, int32_t y, int axis, int direction, void* finderStatus) const;
  int LeaveOneOut(DiffusionKernelStatus& status, int64_t gridPosition, const int32_t cell[2], double weight,
                  double& own) const;

  double m_nearRadius = 1.5;
  double m_fitRadius = 2.5;
  double m_weight = kNaN;
  double m_sigma = kNaN;
  double m_sigma2 = kNaN;
  double m_gaussFactor = kNaN;
  double m_cuttingProportion = 0.05;
  int32_t m_nIterations = 100;
  DataStorage2D* m_data = nullptr;
  cost_surface2D* m_costSurface = nullptr;
  bool m_symmetricRates = true;
  bool m_valueMode = false;
  bool m_hasWeights = false;
  double m_cellSize = kNaN;
  double m_invCellSize = kNaN;
  double m_cellArea = kNaN;
  double m_invCellArea = kNaN;
  double m_cuttingThreshold = kNaN;
  int32_t m_dataCells[4] = {0, 0, 0, 0};
  int32_t m_dataCellCount[2] = {0, 0};
  int32_t m_gridCells[4] = {0, 0, 0, 0};
  int32_t m_gridCellCount[2] = {0, 0};
  int32_t m_maxGridCellCount = 0;
  DiffusionGridIndex m_gridIndex;
  int32_t m_latticeScale = 0;
  int32_t m_latticeCells[4] = {0, 0, 0, 0};
  double m_latticeBox[4] = {0.0, 0.0, 0.0, 0.0};
  std::shared_ptr<DiffusionCellSegments> m_barrierCells;
  const DiffusionCellSegments* m_barrierCellsInUse = nullptr;
  std::shared_ptr<DiffusionStorage> m_diffusion;
  std::shared_ptr<NeighborsShortestPathInt> m_barrierFinder;
  // The weight fit and, in value mode, the value fit of the lattice grid.
  std::shared_ptr<DiffusionFits> m_fits;
  // The iteration count the stored fields were spread with.
  int32_t m_processedIterations = 0;
  bool m_processed = false;
  bool m_restored = false;
  std::unique_ptr<DiffusionKernelStatus> m_defaultStatus;
};

class QE_EXPORT DiffusionKernel2D final : public DiffusionKernel<DataStorage2D, 1, 2, cost_surface2D, float> {
 public:
  DiffusionKernel2D();
  DiffusionKernel2D(const DiffusionKernel2D& other);
  DiffusionKernel2D& operator=(const DiffusionKernel2D& other);
  ~DiffusionKernel2D() override;
};

}  // namespace qe_ns
