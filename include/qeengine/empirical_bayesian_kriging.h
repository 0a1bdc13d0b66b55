// qe_ns::EmpiricalBayesianKriging: kriging without a semivariogram to choose.
// The data are divided into overlapping subsets; for each subset many
// semivariogram models are simulated and fitted, and a prediction merges the
// models of the subsets around the location into one weighted mixture, so
// that the uncertainty of the semivariogram enters the standard errors.
//
// The host uses one of the two final classes: EmpiricalBayesianKriging_2D for
// planar data, EmpiricalBayesianKriging_3D for data on the spheroid (records
// held as cartesian points by the geodesic data set):
//   qe_ns::EmpiricalBayesianKriging_2D model;
//   model.m_nSubsetSize = 100;           // settings are public members
//   model.GetNeighborFinder(0)->SetParam(&search);
//   int code = model.Build(&points, cancel, progress);
//   double z = model.InPointFunc(status, xy, err, false);
// The geodesic model needs m_dGeodesicParams [0] (radius), [2] (squared axis
// ratio) and [4] (radians per location unit) before Build.
//
// Build fits every subset on the worker pool and spills the fitted models,
// the empirical semivariograms and (with m_bExplanatoryVariables) the trend
// states to three per-thread file stores; the whole build is saved in the
// temporary folder under a digest of the data and settings, so a second
// Build with the same inputs, in this process or another, loads it and runs
// no fit. Before a successful Build the calls that need data return 1.
//
// Ownership: the data set is borrowed and must outlive every prediction. A
// copy shares the source's file stores (released by the last holder); a
// later Build of either gives that object new stores. Threads: Build, copy,
// assignment and destruction exclude every other use; after Build any number
// of threads may predict, each with its own status, at most GetMaxThreads at
// once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/cross_validation.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/progress_bar.h"
#include "qeengine/state_stream.h"
#include "qeengine/status_saver.h"

template <class Storage, int nRec, int nDim>
class DataStorageConstructSubregions;
template <class Storage, int nRec, int nDim>
class DataStorageGeodesicConstructSubregions;
struct SubregionPoint;
struct GeodesicSubregionPoint;

namespace qe_ns {

template <class T>
class DataGridAdapter;
template <class T>
class EBK_DataBase;
template <class T, uint32_t N>
class page_based_array;
class ThreadFileStorage;
struct EmpiricalBayesianKrigingResults;
// Tests reach the model's private members through a specialisation of their
// own tag.
template <class Tag>
struct EbkModelAccess;

// The settings and the two diagnostic operations both instances share. The
// host writes the settings between construction and Build; the prediction
// settings (output type, quantile, threshold, minimum weight) may change
// between predictions. Nothing is validated before Build.
class QE_EXPORT EmpiricalBayesianKrigingBase : public InWApproximator, public CrossValidation {
 public:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Output types (m_nOutputType).
  static constexpr int32_t kOutputPrediction = 16;
  static constexpr int32_t kOutputQuantileB = 32;
  static constexpr int32_t kOutputQuantileA = 64;
  static constexpr int32_t kOutputProbabilityExceed = 128;
  static constexpr int32_t kOutputProbabilityNotExceed = 256;
  static constexpr int32_t kOutputStandardError = 512;

  EmpiricalBayesianKrigingBase() = default;
  EmpiricalBayesianKrigingBase(const EmpiricalBayesianKrigingBase&) = default;
  EmpiricalBayesianKrigingBase& operator=(const EmpiricalBayesianKrigingBase&) = default;
  ~EmpiricalBayesianKrigingBase() override = default;

  // A density curve of one parameter of the mixture at the location: graph
  // (at least 3 points, sized by the host) becomes (x, density) over the
  // estimate's plotting range. kind 0 nugget, 1 partial sill, 2 range, 3
  // shape. 0, 1 (not served), 25, 202 or a code of the merge or estimate.
  virtual int BuildGraph(std::vector<std::pair<double, double>>& graph, const double* location, unsigned kind,
                         const volatile int32_t& cancel) = 0;
  // A W x H density image of the mixture's curves at the location (grid
  // holds exactly W x H floats), three quantile lines of W points and, in
  // semivariogram mode, up to 12 points of the merged empirical
  // semivariogram. valueMode draws predictive densities (only with a
  // transformation). 0, 1, 2, 25, 202 or a code of the merge or the grid.
  virtual int FillDensities(double (*extent)[2], page_based_array<float, 16371>& grid,
                            std::vector<std::pair<double, double>>* lines,
                            std::vector<std::pair<double, double>>& points, const std::pair<unsigned, unsigned>& size,
                            const double* location, bool valueMode, const volatile int32_t& cancel) = 0;

  // 0 none, 1 empirical curve, 2 logarithm then curve (positive data only).
  int32_t m_nTransformation = 0;
  // 0 to 11 (1 linear, 2 power, 3 thin plate, 4 and 5 with thin plate, 6
  // exponential, 7 to 11 the Matern forms).
  int32_t m_nSemivariogramKind = 2;
  // Keep each subset's trend state and use it in prediction.
  bool m_bExplanatoryVariables = false;
  // Trend order of kinds 0 and 6 to 11: 0 constant, 1 linear, 2 quadratic.
  int32_t m_nTrendOrder = 0;
  // A location whose merged weight does not exceed this fails with 7.
  double m_dMinWeightSum = 0.05;
  uint32_t m_nSubsetSize = 100;
  double m_dOverlapFactor = 0.5;
  // Simulated semivariograms per subset.
  uint32_t m_nSimulations = 100;
  int32_t m_nOutputType = kOutputPrediction;
  double m_dQuantile = kNaN;   // output types 32 and 64
  double m_dThreshold = kNaN;  // output types 128 and 256
  // Geodesic: [0] radius, [1] and [3] reported only, [2] squared axis
  // ratio 1 / (1 - e^2), [4] radians per location unit.
  double m_dGeodesicParams[5] = {kNaN, kNaN, kNaN, kNaN, kNaN};
};

template <class TStorage, class TSubsets, int nRec, int nDim>
class QE_EXPORT EmpiricalBayesianKriging : public EmpiricalBayesianKrigingBase,
                                           public StatusSaver::StatusSaverFunctionality {
 public:
  using Storage = TStorage;
  using Subsets = TSubsets;
  static constexpr bool kGeodesic = std::is_same_v<TStorage, DataStorage3DGeodesic>;
  // Coordinates of a record and of a merged location.
  static constexpr int kDimensions = kGeodesic ? 3 : 2;
  using NeighborFinder = std::conditional_t<kGeodesic, DataStorageNeighborFinder3D, DataStorageNeighborFinder2D>;
  using MemberRecord = std::conditional_t<kGeodesic, GeodesicSubregionPoint, SubregionPoint>;

  static constexpr int32_t kRegisterVersion = 109;
  static constexpr const wchar_t* kRegisterTag = L"EmpiricalBayesianKriging";
  static constexpr const char* kStateTag = "EmpiricalBayesianKriging2";

  // Per-thread status of prediction and cross-validation (holds a context
  // slot for its life).
  class Status;
  // Per-worker data of the two build phases (each holds a context slot).
  class ThreadDataTestSubregion;
  class ThreadDataBuildSubregion;

  EmpiricalBayesianKriging();
  EmpiricalBayesianKriging(const EmpiricalBayesianKriging& other);
  EmpiricalBayesianKriging& operator=(const EmpiricalBayesianKriging& other);
  ~EmpiricalBayesianKriging() override;

  // ---- InWApproximator ----------------------------------------------------------
  // MD5 of StreamSaverCheckVersionFunction; 1 before Build.
  int getCurState(unsigned char (&digest)[16]) const override;
  // Workers worth using for prediction, or 0xFFFFFFFF (no cap).
  uint32_t GetMaxThreads() const override;
  // A new status or null.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The output m_nOutputType asks for; soft failures give NaN with err 0.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // Not offered: false.
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus* status, bool flag) override;
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  // 16 -> 0, 32 and 64 -> 1, 128 and 256 -> 2, 512 -> 3, else -1.
  int GetResultType() override;
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  // m_NeighborFinder whatever the index.
  NeighbourFinderParam* GetNeighborFinder(int index) override;
  const NeighbourFinderParam* GetNeighborFinder(int index) const override;
  // Geodesic: true with m_dGeodesicParams [0], [1], [3], [4]; planar: false,
  // the outputs untouched.
  bool IsSpheroidNeighborhood(double& p0, double& p1, double& p2, double& p3) const override;
  bool IsSpheroidNeighborhood() const override;
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;
  int BuildGraph(std::vector<std::pair<double, double>>& graph, const double* location, unsigned kind,
                 const volatile int32_t& cancel) override;
  int FillDensities(double (*extent)[2], page_based_array<float, 16371>& grid,
                    std::vector<std::pair<double, double>>* lines, std::vector<std::pair<double, double>>& points,
                    const std::pair<unsigned, unsigned>& size, const double* location, bool valueMode,
                    const volatile int32_t& cancel) override;

  // ---- CrossValidation ----------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override;
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override;
  bool IsExplanatoryVariableVariablesSupported() override;
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int fieldId, int& count) override;
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  int GetValue(int numberId, double& value) override;

  // ---- save set -----------------------------------------------------------------
  // Version 109, "!", the bytes 0, prior flag, 1, the tag, the stores "-0",
  // "-2" (with m_bExplanatoryVariables), the term count, the store "-1".
  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // ---- build --------------------------------------------------------------------
  // Divides, tests and fits the subsets, or loads an equal saved build. 0;
  // 1 (kind, trend order, geodesic extent angle, explanatory variables
  // without a transformation or with a geodesic projection); 2 (an exception,
  // a failed save); 25; 33 (log of a value not above the smallest normal
  // float); 73 (coincident subset members); 205, 206; codes of the steps.
  int Build(TStorage* data, const volatile int32_t& cancel, share_ns::ProgressBar* progress);
  // The subset tasks, on a worker's data; 0 or a code; every exception is 2.
  int32_t TaskTestSubregion(ThreadDataTestSubregion& data, const volatile int32_t* volatile& cancel);
  int32_t TaskBuildSubregion(ThreadDataBuildSubregion& data, const volatile int32_t* volatile& cancel);

  // ---- small operations ---------------------------------------------------------
  // box[0] = {x min, y min}, box[1] = {x max, y max}; the geodesic model
  // reports it as its data box.
  void SetOriginalDataBox2D(const double (*box)[2]);
  // The state stream "EmpiricalBayesianKriging2" (state_stream.h
  // conventions). 0; 1 before Build; 29 on a differing tag, marker, prior
  // flag or subset count; codes of the data digest and the finder.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);
  // (nugget, partial sill) as fractions of their sum; (1, 0) when the sum
  // is not above the nugget.
  static void NormalizeNuggetAndPartialSill(double& nugget, double& partialSill);

 private:
  template <class Tag>
  friend struct EbkModelAccess;

  int MergeVariograms(const double* location, EBK_DataBase<double>& data, int64_t excludedRecord, Status& status,
                      bool mergeBins);
  int InPointFuncInternal(EmpiricalBayesianKrigingResults& results, const double* location, int64_t excludedRecord,
                          bool convert, bool crossValidation, Status& status);
  // A host location in the model's coordinates: on the sphere, with convert,
  // (longitude, latitude) to the data set's three; else the values as given.
  int ModelLocation(const double* location, bool convert, double (&at)[kDimensions]) const;
  // The cap for a record count: the build (count = subset size) or the
  // prediction (count = neighbours).
  uint32_t GetMaxThreadsInternal(unsigned count, bool build) const;
  // 1 / the quadratic through (0, 1/a), (0.5, 1/b), (1, 1/c) at t; 4294967295
  // when that is not above 1/4294967295.
  static double InverseSquareFunction(double t, double a, double b, double c);
  bool IsRequireSubsetLimit() const;
  bool RequireProjection() const;
  // Geodesic with m_bExplanatoryVariables and trend order 1: 1; else 0.
  int GetExplanatoryVariablesMode() const;

  TStorage* m_pData = nullptr;
  double m_dMaxSubsetExtent = kNaN;
  double m_dMaxSubsetExtent2 = kNaN;
  double m_OriginalDataBox[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  const DataGridAdapter<float>* m_pExplanatoryFloat = nullptr;
  const DataGridAdapter<double>* m_pExplanatoryDouble = nullptr;
  // Never null.
  std::unique_ptr<TSubsets> m_Subsets;
  NeighborFinder m_NeighborFinder;
  // Per subset: the log-bin table ("-0"), the trend state ("-2", only with
  // m_bExplanatoryVariables) and the fitted model set ("-1"). Never null;
  // shared with copies, replaced by every Build.
  std::shared_ptr<ThreadFileStorage> m_BinTableStorage;
  std::shared_ptr<ThreadFileStorage> m_WhiteningStorage;
  int32_t m_nExplanatoryCount = 0;
  std::shared_ptr<ThreadFileStorage> m_ModelStorage;
};

using EbkPlanarBase = EmpiricalBayesianKriging<DataStorage2D, ::DataStorageConstructSubregions<DataStorage2D, 1, 2>, 1, 2>;
using EbkGeodesicBase =
    EmpiricalBayesianKriging<DataStorage3DGeodesic,
                             ::DataStorageGeodesicConstructSubregions<DataStorage3DGeodesic, 1, 2>, 1, 2>;

// The subset builders are internal (hidden) types, which would make the
// instances hidden too: the export is stated on the instances themselves.
extern template class QE_EXPORT
    EmpiricalBayesianKriging<DataStorage2D, ::DataStorageConstructSubregions<DataStorage2D, 1, 2>, 1, 2>;
extern template class QE_EXPORT EmpiricalBayesianKriging<
    DataStorage3DGeodesic, ::DataStorageGeodesicConstructSubregions<DataStorage3DGeodesic, 1, 2>, 1, 2>;

class QE_EXPORT EmpiricalBayesianKriging_2D final : public EbkPlanarBase {
 public:
  EmpiricalBayesianKriging_2D();
  EmpiricalBayesianKriging_2D(const EmpiricalBayesianKriging_2D& other);
  EmpiricalBayesianKriging_2D& operator=(const EmpiricalBayesianKriging_2D& other);
  ~EmpiricalBayesianKriging_2D() override;
};

class QE_EXPORT EmpiricalBayesianKriging_3D final : public EbkGeodesicBase {
 public:
  EmpiricalBayesianKriging_3D();
  EmpiricalBayesianKriging_3D(const EmpiricalBayesianKriging_3D& other);
  EmpiricalBayesianKriging_3D& operator=(const EmpiricalBayesianKriging_3D& other);
  ~EmpiricalBayesianKriging_3D() override;
};

}  // namespace qe_ns
