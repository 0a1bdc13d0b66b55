/*
 * Interpolates values or estimates densities by spreading the data over a cell grid in small steps
 * that respect costs and barriers. Process derives the grid and an integer lattice from the
 * settings, then restores a saved set of arrays or builds one: passable cells, nearest cell per
 * record, step rates, gathered weights and deviations, and their spread. Local fits over the
 * spread grid then serve InPointFuncInternal, while cross-validation reads the grid cells
 * directly. Predictions need a completed Process. Copies share the large results through shared
 * pointers, but each has its own default status.
 */
#include "qeengine/diffusion_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "framework/neighbors_shortest_path_int.h"
#include "models/diffusion/lpi2_dk.h"
#include "models/diffusion/simulation_window.h"
#include "models/diffusion/window_index.h"
#include "qeengine/state_digest.h"
#include "qeengine/store_window.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "qeengine/query_area_data.h"
#include "runtime/sampled_value_view.h"
#include "runtime/value_source.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"
#include "storage/data_raster_storage.h"
#include "storage/data_storage_converter.h"
#include "storage/page_based_array.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace qe_ns {
namespace {

using Kernel = DiffusionKernel<DataStorage2D, 1, 2, cost_surface2D, float>;
using Field = share_ns::FieldStorageBase;
using WindowField = page_based_array<float, 262144>;

constexpr char kStateTag[] = "DiffusionKernel";
// The tag is hashed with its terminator; the assertion keeps the byte count, and so the state
// digests, from changing unnoticed.
static_assert(sizeof(kStateTag) == 16);
constexpr char kProcessTag[] = "CostSurface::Process";
static_assert(sizeof(kProcessTag) == 21);
constexpr uint8_t kProcessVersion = 3;
// Upper limit of the lattice's extent, 268,435,456 units. It is an eighth of the int32 range above
// zero, so differences between lattice coordinates also fit.
constexpr int32_t kLatticeUnits = 1 << 28;

bool NewFloats(std::unique_ptr<DiffusionFloats>& out) {
  // Cleared first so that a failure leaves the caller with null and not with an older store.
  out.reset();
  auto f = std::make_unique<DiffusionFloats>();
  if (!f->InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return false;
  out = std::move(f);
  return true;
}

// k: the whole cells the fit and finder radii reach beyond the grid.
int32_t LatticeBorder(double r1, double r2) { return static_cast<int32_t>(std::ceil(std::max(r1, r2))); }

}  // namespace

// ---- the storage set ----------------------------------------------------------------

DiffusionStorage::DiffusionStorage() = default;
DiffusionStorage::~DiffusionStorage() = default;

// One routine serves saving and loading, so the order of the calls is the file layout and both
// directions agree by construction. A false return can leave a partly loaded set, which the caller
// must discard.
bool DiffusionStorage::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    // Version and tag come first, so a file of another layout is refused before any of its arrays
    // is opened.
    if (!RegisterInt32Checked(file, offset, kRegisterVersion, op) || !RegisterTag(file, offset, kRegisterTag, op)) {
      return false;
    }
    const std::wstring base(name);
    if (!cellPoints.Register((base + L"-0").c_str(), file, offset, op)) return false;
    if (!RegisterStorageFile(file, offset, nearestCell, name, PartNames::kDiffusion18, op)) return false;
    for (int i = 0; i < 2; ++i) {
      wchar_t part[16];
      std::swprintf(part, 16, PartNames::kDiffusion19Format, i);
      // Loading needs an empty store to fill, while saving requires that the rates already exist.
      if (op == kLoad && !NewFloats(rates[i])) return false;
      if (rates[i] == nullptr || !RegisterStorageFile(file, offset, *rates[i], name, part, op)) return false;
    }
    if (!RegisterInt64(file, offset, mean, op)) return false;
    // When loading, this first value is replaced by the flag in the file. It then tells whether a
    // value grid follows, as density sets have none.
    bool hasValues = valueGrid != nullptr;
    if (!RegisterBool(file, offset, hasValues, op)) return false;
    if (op == kLoad) {
      valueGrid.reset();
      if (hasValues && !NewFloats(valueGrid)) return false;
    }
    if (hasValues && !RegisterStorageFile(file, offset, *valueGrid, name, PartNames::kDiffusion20, op)) return false;
    if (op == kLoad && !NewFloats(weightGrid)) return false;
    if (weightGrid == nullptr || !RegisterStorageFile(file, offset, *weightGrid, name, PartNames::kDiffusion21, op)) {
      return false;
    }
    if (op == kLoad) lpiGrid = std::make_unique<share_ns::DataRasterStorage>();
    return lpiGrid != nullptr && lpiGrid->Register((base + L"-1").c_str(), file, offset, op);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

// ---- status -------------------------------------------------------------------------

struct DiffusionKernelStatus::Work {
  // Scratch windows of leave-one-out. They are created at first use and stay with the status, so
  // validating many records does not create them again each time.
  WindowField rates[2];
  WindowField field;
};

DiffusionKernelStatus::DiffusionKernelStatus() = default;
DiffusionKernelStatus::~DiffusionKernelStatus() = default;

// The fits read the lattice grid and the barrier cells: they keep both
// alive, so copies of the kernel may share all three.
struct DiffusionFits {
  // Unique per build: a status knows which fits its fit statuses serve.
  uint64_t number = 0;
  // Declared ahead of the fits: members are destroyed in reverse order, so the fits go before the
  // grid and the barrier cells they read.
  std::shared_ptr<DiffusionStorage> storage;
  std::shared_ptr<DiffusionCellSegments> barriers;
  LPI2_DK1 weight;
  std::unique_ptr<LPI2_DK2> value;  // value mode only
};

// ---- construction -------------------------------------------------------------------

Kernel::DiffusionKernel() : m_defaultStatus(std::make_unique<DiffusionKernelStatus>()) {}

// The default status is made new because it holds changing scratch data; two kernels sharing one
// would disturb each other. The remaining members come from the assignment below.
Kernel::DiffusionKernel(const DiffusionKernel& other)
    : InWApproximator(other), CrossValidation(other), m_defaultStatus(std::make_unique<DiffusionKernelStatus>()) {
  *this = other;
}

Kernel& Kernel::operator=(const DiffusionKernel& other) {
  if (this == &other) return *this;
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  m_nearRadius = other.m_nearRadius;
  m_fitRadius = other.m_fitRadius;
  m_weight = other.m_weight;
  m_sigma = other.m_sigma;
  m_sigma2 = other.m_sigma2;
  m_gaussFactor = other.m_gaussFactor;
  m_cuttingProportion = other.m_cuttingProportion;
  m_nIterations = other.m_nIterations;
  m_data = other.m_data;
  m_costSurface = other.m_costSurface;
  m_symmetricRates = other.m_symmetricRates;
  m_valueMode = other.m_valueMode;
  m_hasWeights = other.m_hasWeights;
  m_cellSize = other.m_cellSize;
  m_invCellSize = other.m_invCellSize;
  m_cellArea = other.m_cellArea;
  m_invCellArea = other.m_invCellArea;
  m_cuttingThreshold = other.m_cuttingThreshold;
  std::copy(std::begin(other.m_dataCells), std::end(other.m_dataCells), m_dataCells);
  std::copy(std::begin(other.m_dataCellCount), std::end(other.m_dataCellCount), m_dataCellCount);
  std::copy(std::begin(other.m_gridCells), std::end(other.m_gridCells), m_gridCells);
  std::copy(std::begin(other.m_gridCellCount), std::end(other.m_gridCellCount), m_gridCellCount);
  m_maxGridCellCount = other.m_maxGridCellCount;
  m_gridIndex = other.m_gridIndex;
  m_latticeScale = other.m_latticeScale;
  std::copy(std::begin(other.m_latticeCells), std::end(other.m_latticeCells), m_latticeCells);
  std::copy(std::begin(other.m_latticeBox), std::end(other.m_latticeBox), m_latticeBox);
  m_barrierCells = other.m_barrierCells;
  // This plain pointer refers to the object owned by m_barrierCells, so it stays valid only
  // because the owner is copied with it.
  m_barrierCellsInUse = other.m_barrierCellsInUse;
  // The finder copied next searches the cell points inside this set, so both must be shared
  // together.
  m_diffusion = other.m_diffusion;
  m_barrierFinder = other.m_barrierFinder;
  m_fits = other.m_fits;
  m_processedIterations = other.m_processedIterations;
  m_processed = other.m_processed;
  m_restored = other.m_restored;
  return *this;
}

Kernel::~DiffusionKernel() = default;

DiffusionKernel2D::DiffusionKernel2D() = default;
DiffusionKernel2D::DiffusionKernel2D(const DiffusionKernel2D& other) = default;
DiffusionKernel2D& DiffusionKernel2D::operator=(const DiffusionKernel2D& other) = default;
DiffusionKernel2D::~DiffusionKernel2D() = default;

// ---- settings -----------------------------------------------------------------------

void Kernel::SetWeight(double w) {
  // The deviation is w / sqrt(2), so m_sigma2 is w * w / 2. The constants reduce g to 1 / (sigma *
  // sqrt(2 pi)), and its square is the peak of a two-dimensional Gaussian. For w = 2 the variance
  // is 2 and the peak 1 / (4 pi), about 0.0796.
  m_weight = w;
  m_sigma = w * 0.7071067811865476;
  m_sigma2 = m_sigma * m_sigma;
  const double g = 1.1283791670955126 / (m_sigma * 2.8284271247461903);
  m_gaussFactor = g * g;
}

void Kernel::SetCostSurface(cost_surface2D* surface) {
  m_costSurface = surface;
  // Without a flow raster a step costs the same both ways, and one rate for each cell edge is
  // enough.
  m_symmetricRates = surface == nullptr || surface->GetCostSurfaceFlow() == nullptr;
}

// ---- state --------------------------------------------------------------------------

void Kernel::AddState(StreamSaverKeeper* keeper) const {
  // Failures are thrown as an int because the keeper interface returns nothing. The callers in
  // this class catch everything and report kNotEnoughMemory.
  if (m_data == nullptr) throw 1;
  uint8_t digest[16];
  if (m_data->QueryMD5(digest, true) != kSuccess) throw 1;
  keeper->AddBytes(sizeof(kStateTag), kStateTag);
  keeper->AddByte(kStateVersion);
  // Derived numbers are hashed next to the settings they come from, so the digest also changes
  // when their derivation changes. It describes the lattice of the last derivation, which is why
  // Process names its file after DeriveLattice.
  for (double v : {m_nearRadius, m_fitRadius, m_weight, m_sigma, m_sigma2, m_gaussFactor, m_cuttingProportion}) {
    keeper->AddDouble(v);
  }
  keeper->AddInt32(static_cast<uint32_t>(m_nIterations));
  keeper->AddDigest(digest);
  keeper->AddByte(m_costSurface != nullptr ? 1 : 0);
  if (m_costSurface != nullptr) {
    keeper->AddMember(m_costSurface, &cost_surface2D::CheckChange);
    // The barriers the lattice uses: a Process before CostSurfaceBuild walks
    // without them, and must not be restored once they exist.
    const cost_surface2D::Segments* combined = m_costSurface->GetCombinedBarrierVector();
    keeper->AddByte(combined != nullptr ? 1 : 0);
    if (combined != nullptr) {
      if (combined->QueryMD5(digest, true) != kSuccess) throw 1;
      keeper->AddDigest(digest);
    }
  }
  // These flags decide which arrays exist and how many rates a cell holds, so sets that differ in
  // them must not share a name.
  keeper->AddByte(m_symmetricRates ? 1 : 0);
  keeper->AddByte(m_valueMode ? 1 : 0);
  keeper->AddByte(m_hasWeights ? 1 : 0);
  for (double v : {m_cellSize, m_invCellSize, m_cellArea, m_invCellArea, m_cuttingThreshold}) keeper->AddDouble(v);
  keeper->AddInt32x4(m_dataCells);
  keeper->AddInt32x2(m_dataCellCount);
  keeper->AddInt32x4(m_gridCells);
  keeper->AddInt32x2(m_gridCellCount);
  keeper->AddInt32(static_cast<uint32_t>(m_maxGridCellCount));
  keeper->AddInt32(static_cast<uint32_t>(m_latticeScale));
  keeper->AddInt32x4(m_latticeCells);
  keeper->AddDouble4(m_latticeBox);
}

int Kernel::getCurState(unsigned char (&digest)[16]) const {
  try {
    StreamSaverKeeper keeper;
    AddState(&keeper);
    uint8_t d[16];
    const int code = MakeMD5(d, keeper);
    if (code != kSuccess) return code;
    // Copied out at the end, so the caller's digest is untouched on failure.
    std::copy(d, d + 16, digest);
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int Kernel::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  try {
    StreamSaverKeeper keeper;
    AddState(&keeper);
    return keeper.SaveLoad(cursor, size, mode);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int Kernel::ProcessName(std::wstring& name) const {
  try {
    StreamSaverKeeper keeper;
    AddState(&keeper);
    // The process tag and version follow the state, so a change to the processing alone can retire
    // saved sets without altering getCurState.
    keeper.AddBytes(sizeof(kProcessTag), kProcessTag);
    keeper.AddByte(kProcessVersion);
    uint8_t digest[16];
    const int code = MakeMD5(digest, keeper);
    if (code != kSuccess) return code;
    name = L"qe" + DigestToHexString(digest) + L"-d";
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

bool Kernel::QueryRecordData(int64_t record, float& value, float& weight) const {
  // Defaults for fields not in use: a record then counts with weight 1, and its value is ignored
  // in density mode.
  value = 0.0f;
  weight = 1.0f;
  double v = 0.0;
  if (m_valueMode) {
    if (!m_data->GetField(record, Field::kValue, &v, 0)) return false;
    value = static_cast<float>(v);
  }
  if (m_hasWeights) {
    if (!m_data->GetField(record, Field::kRecordWeight, &v, 0)) return false;
    weight = static_cast<float>(v);
  }
  return true;
}

// ---- rates --------------------------------------------------------------------------

float Kernel::StepRate(int32_t x, int32_t y, int axis, int direction) const {
  return StepRate(x, y, axis, direction, nullptr);
}

// Gives the share that moves across one cell edge in one iteration: sigma2 / (2 n c * c), with c
// the cost of the step. On open ground c is the cell size, whose square is 3 sigma2 / (2 n), so
// the rate is one third. A doubled cost gives one twelfth, and a blocked edge gives 0.
float Kernel::StepRate(int32_t x, int32_t y, int axis, int direction, void* finderStatus) const {
  double c = static_cast<float>(m_cellSize);
  if (m_costSurface != nullptr) {
    if (m_costSurface->IsVector() && m_barrierCellsInUse != nullptr && m_barrierFinder != nullptr) {
      const int64_t S = m_latticeScale;
      // Cell centres lie on whole multiples of the lattice scale, so the step tested runs from the
      // centre of this cell to that of the next one along the axis. The product is formed in int64
      // before it is narrowed.
      IntPoint p1{static_cast<int32_t>((int64_t{x} - m_latticeCells[0]) * S),
                  static_cast<int32_t>((int64_t{y} - m_latticeCells[1]) * S)};
      IntPoint p2 = p1;
      if (axis == 0) {
        p2.x = static_cast<int32_t>(p2.x + S);
      } else {
        p2.y = static_cast<int32_t>(p2.y + S);
      }
      if (!m_barrierFinder->IsStepFree(p1, p2, static_cast<NeighborsShortestPathInt::Status*>(finderStatus))) {
        return 0.0f;
      }
    }
    // Cell numbers are moved by a half because the cost methods take positions in units of the
    // step, measured at cell centres.
    const double index[2] = {x + 0.5, y + 0.5};
    const double step[2] = {m_cellSize, m_cellSize};
    c = m_costSurface->CalculateValue2b(index, step, axis, direction);
    // An infinite or undefined cost means impassable ground, which must become a zero rate and not
    // spread NaN through the grid.
    if (!std::isfinite(c)) return 0.0f;
  }
  return static_cast<float>(m_sigma2 / (2.0 * m_nIterations * (c * c)));
}

// ---- processing ---------------------------------------------------------------------

int Kernel::CheckInputs() const {
  // The checks run from cheap to costly. The condition is written in the positive and negated, so
  // a NaN weight fails it too.
  if (!(std::isfinite(m_weight) && m_weight > 0.0) || m_nIterations < 1) return kIncorrectParameters;
  if (m_data == nullptr) return kSourceDatasetsProblem;
  if (m_costSurface != nullptr && m_costSurface->GetCostSurface1() != nullptr) {
    const float outside = m_costSurface->GetCostSurfaceOutsideValue();
    // Below 1 the additive cost of a step off the raster falls under its
    // length: the rates grow past a third and the walk diverges.
    if (std::isfinite(outside) && outside < 1.0f) return kAdditiveBarrierBelowOne;
  }
  const int64_t n = m_data->GetnRecords();
  const bool values = m_data->IsField(Field::kValue);
  const bool weights = m_data->IsField(Field::kRecordWeight);
  // One reader status serves the whole loop, with both fields read through it.
  share_ns::DataTableStatus reader;
  for (int64_t i = 0; i < n; ++i) {
    double v = 0.0;
    // A single non-finite value would reach the mean and through it each prediction, so the run is
    // refused here.
    if (values && (!m_data->GetField(i, Field::kValue, &v, 0, reader) || !std::isfinite(v))) {
      return kSourceDatasetsProblem;
    }
    if (weights) {
      if (!m_data->GetField(i, Field::kRecordWeight, &v, 0, reader) || !std::isfinite(v)) {
        return kSourceDatasetsProblem;
      }
      // Negative weights get their own code. Zero is allowed, and such a record adds nothing to
      // the grids.
      if (v < 0.0) return kNegativeWeightField;
    }
  }
  return kSuccess;
}

int Kernel::DeriveLattice() {
  const double n = m_nIterations;
  // The cell size follows from the iteration count, so that an open step has a rate of one third.
  // For a variance of 2 and 100 iterations it is sqrt(6 / 200), about 0.173. More iterations
  // therefore mean smaller cells and a larger grid.
  m_cellSize = std::sqrt(3.0 * m_sigma2 / (2.0 * n));
  m_invCellSize = 1.0 / m_cellSize;
  m_cellArea = m_cellSize * m_cellSize;
  m_invCellArea = 1.0 / m_cellArea;
  // Cell area times the Gaussian peak is about the weight that a single unit record keeps in its
  // own cell. The threshold is the chosen proportion of that, and 0 in density mode, where low
  // weight is a valid result.
  m_cuttingThreshold = m_valueMode ? m_cuttingProportion * m_cellArea * m_gaussFactor : 0.0;
  double box[2][2];
  if (!m_data->QueryBox(box)) return kNotEnoughMemory;
  const double margin = m_nearRadius * 1.001 * m_cellSize;
  const int32_t k = LatticeBorder(m_nearRadius, m_fitRadius);
  for (int d = 0; d < 2; ++d) {
    // Ranges are half open. With cell size 1, near radius 2 and data from 0 to 10, the margin is
    // 2.002, so lo is -3 and hi is 13, which makes 16 cells.
    const double lo = std::floor((box[0][d] - margin) * m_invCellSize);
    const double hi = std::floor((box[1][d] + margin) * m_invCellSize) + 1.0;
    // The lattice, with its borders, must keep int32 cell numbers.
    const double reach = n + 1.0 + k;
    // Tested in double before any conversion to int32. An undefined bound also fails the negated
    // test.
    if (!(lo - reach > INT32_MIN && hi + reach < INT32_MAX)) return kGridCellTooSmall;
    m_dataCells[d] = static_cast<int32_t>(lo);
    m_dataCells[d + 2] = static_cast<int32_t>(hi);
    m_dataCellCount[d] = m_dataCells[d + 2] - m_dataCells[d];
    // The grid extends the data cells by one cell per iteration and one more on each side. The 16
    // cells from -3 to 13 with 10 iterations become 38 cells from -14 to 24.
    m_gridCells[d] = m_dataCells[d] - m_nIterations - 1;
    m_gridCells[d + 2] = m_dataCells[d + 2] + m_nIterations + 1;
    m_gridCellCount[d] = m_gridCells[d + 2] - m_gridCells[d];
  }
  m_maxGridCellCount = std::max(m_gridCellCount[0], m_gridCellCount[1]);
  const int64_t widest = int64_t{m_maxGridCellCount} + 2 * k;
  if (widest > kLatticeUnits) return kGridCellTooSmall;
  // The scale is the number of lattice units per cell, as large as the widest side allows: 1000
  // cells with their borders give 268,435 units each.
  m_latticeScale = static_cast<int32_t>(kLatticeUnits / widest);
  if (m_latticeScale < 1) return kGridCellTooSmall;
  const int32_t grid[2][2] = {{m_gridCells[0], m_gridCells[1]}, {m_gridCells[2], m_gridCells[3]}};
  if (!m_gridIndex.Init(grid)) return kNotEnoughMemory;
  for (int d = 0; d < 2; ++d) {
    m_latticeCells[d] = m_gridCells[d] - k;
    m_latticeCells[d + 2] = m_gridCells[d + 2] + k;
    // The box runs from the centre of the first lattice cell to the centre of the last one, hence
    // the half added at one end and subtracted at the other.
    m_latticeBox[d] = (m_latticeCells[d] + 0.5) * m_cellSize;
    m_latticeBox[d + 2] = (m_latticeCells[d + 2] - 0.5) * m_cellSize;
  }
  return kSuccess;
}

int Kernel::ConvertBarriers(const volatile int32_t& cancel) {
  // Both members are cleared first, so a surface without barriers, or a failed conversion, cannot
  // leave cells from an earlier lattice in use.
  m_barrierCells.reset();
  m_barrierCellsInUse = nullptr;
  if (m_costSurface == nullptr || m_costSurface->GetCombinedBarrierVector() == nullptr) return kSuccess;
  auto owner = std::make_shared<share_ns::DataStorageConverter<double, 2>>();
  share_ns::DataStorageConverter<double, 2>& converter = *owner;
  converter.box[0] = m_latticeBox[0];
  converter.box[1] = m_latticeBox[1];
  converter.box[2] = m_latticeBox[2];
  converter.box[3] = m_latticeBox[3];
  // Converts world lengths to lattice units: units per cell times cells per world unit. The
  // converter's cellSize is the reciprocal, the world length of one unit.
  converter.scale = m_latticeScale * m_invCellSize;
  converter.cellSize = m_cellSize / m_latticeScale;
  const int code = converter.ConvertData(*m_costSurface->GetCombinedBarrierVector(), &cancel);
  if (code != kSuccess) return code;
  // This shared pointer owns the whole converter but points at its output, so the segments live as
  // long as anything holds them.
  m_barrierCells = std::shared_ptr<DiffusionCellSegments>(owner, &owner->output);
  m_barrierCellsInUse = m_barrierCells.get();
  return kSuccess;
}

void Kernel::WorldToLattice(const double* world, int32_t out[2]) const {
  for (int d = 0; d < 2; ++d) {
    // Rounds to the nearest lattice unit. With cell size 2, corner cell 0 and scale 100, world 5
    // gives (2.5 - 0.5) * 100 = 200, the centre of cell 2.
    out[d] = static_cast<int32_t>(
        std::floor((world[d] * m_invCellSize - m_latticeCells[d] - 0.5) * m_latticeScale + 0.5));
  }
}

// Makes a point table of the passable cell centres for the finder to search. Cells that the cost
// surface rejects get no point, so no record can be assigned to them.
bool Kernel::BuildNearestNeighborData(DiffusionStorage& s, const volatile int32_t& cancel,
                                      share_ns::ProgressBar* progress) {
  SubProgressBar cells;
  SubProgressBar rest;
  cells.Attach(progress, 0.95f);
  rest.Attach(progress, -1.0f);
  const Field::eFieldID ids[] = {Field::kLinkIndex};
  if (!s.cellPoints.Init(1, ids, nullptr)) return false;
  cells.SetTotal(std::max<int64_t>(1, m_gridIndex.GetCellCount()));
  int64_t index;
  int32_t cell[2];
  int64_t done = 0;
  m_gridIndex.First(&index, cell);
  do {
    if (IsFlagRaised(&cancel)) return false;
    const double centre[2] = {(cell[0] + 0.5) * m_cellSize, (cell[1] + 0.5) * m_cellSize};
    if (m_costSurface == nullptr || m_costSurface->CheckPoint(centre)) {
      // The centre of the cell in lattice units, an exact multiple of the scale; CellOfPoint
      // depends on this to recover the cell number.
      const int32_t point[2] = {(cell[0] - m_latticeCells[0]) * m_latticeScale,
                                (cell[1] - m_latticeCells[1]) * m_latticeScale};
      const int64_t r = s.cellPoints.AddRecord(false);
      if (r < 0 || !s.cellPoints.SetCoordinates(r, point, 0) || !s.cellPoints.SetField(r, Field::kLinkIndex, &r, 0)) {
        return false;
      }
    }
    cells.SetStep(++done);
  } while (m_gridIndex.Next(&index, cell));
  if (!s.cellPoints.BuildNodes(&cancel)) return false;
  // The tree build puts the records in tree order: each record names its
  // own place again, which is what the finder reports.
  const int64_t n = s.cellPoints.GetnRecords();
  for (int64_t r = 0; r < n; ++r) {
    if (IsFlagRaised(&cancel) || !s.cellPoints.SetField(r, Field::kLinkIndex, &r, 0)) return false;
  }
  return true;
}

// Searches the cell points across the barrier cells for the single nearest one, within the near
// radius converted to lattice units. The finder keeps a pointer into s, so the set must outlive
// it. The member is replaced after the build succeeds.
int Kernel::BuildFinder(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress) {
  auto finder = std::make_shared<NeighborsShortestPathInt>();
  finder->SetStorages(&s.cellPoints, m_barrierCellsInUse);
  finder->SetNearestOnly(true);
  const int code = finder->Build_(cancel, progress, 0.0, m_latticeScale * m_nearRadius);
  if (code != kSuccess) return IsFlagRaised(&cancel) ? kCancelled : code;
  m_barrierFinder = std::move(finder);
  return kSuccess;
}

// Copies the spread grids into a raster of lattice coordinates that the local fits can search. It
// must run after the simulation, because it reads the spread weights and not the gathered ones.
bool Kernel::CreateLPIData(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress) const {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  auto grid = std::make_unique<share_ns::DataRasterStorage>();
  const int64_t S = m_latticeScale;
  for (int d = 0; d < 2; ++d) {
    grid->origin[d] = static_cast<int32_t>((int64_t{m_gridCells[d]} - m_latticeCells[d]) * S);
    grid->cellSize[d] = m_latticeScale;
    grid->cellRange[d] = 0;
    grid->cellRange[d + 2] = m_gridCellCount[d];
    grid->box[d] = grid->origin[d];
    // The box ends at the last node, count - 1 cells from the origin, whereas cellRange ends one
    // past it.
    grid->box[d + 2] = static_cast<int32_t>(grid->origin[d] + (int64_t{m_gridCellCount[d]} - 1) * S);
  }
  const Field::eFieldID ids[2] = {Field::kFirstValue, Field::kSecondValue};
  if (!grid->Init(m_valueMode ? 2 : 1, ids, nullptr) || !grid->InitIndexStores()) return false;
  bar.SetTotal(std::max<int64_t>(1, m_gridIndex.GetCellCount()));
  share_ns::StoreWindow<float> weights;
  share_ns::StoreWindow<float> values;
  weights.Attach(s.weightGrid.get());
  if (m_valueMode) values.Attach(s.valueGrid.get());
  int64_t index;
  int32_t cell[2];
  m_gridIndex.First(&index, cell);
  do {
    if (IsFlagRaised(&cancel)) return false;
    const int64_t r = grid->AddRecord(false);
    if (r < 0) return false;
    const float w = *weights.At(index);
    const double weight = w;
    if (!grid->SetField(r, Field::kFirstValue, &weight, 0)) return false;
    if (m_valueMode) {
      // The deviation per unit of spread weight: the fit weighted by the
      // spread weight then gives m + sum(k V) / sum(k W), as leave-one-out's
      // A / B + m does at a record's cell.
      const double value = w > 0.0f ? static_cast<double>(*values.At(index)) / weight : 0.0;
      if (!grid->SetField(r, Field::kSecondValue, &value, 0)) return false;
    }
    // Raster nodes count from the grid's corner, while the visited cells carry absolute numbers
    // that may be negative.
    const int32_t node[2] = {cell[0] - m_gridCells[0], cell[1] - m_gridCells[1]};
    grid->SetCellRecord(node, r);
    bar.SetStep(r + 1);
  } while (m_gridIndex.Next(&index, cell));
  s.lpiGrid = std::move(grid);
  return true;
}

int Kernel::BuildFits(const volatile int32_t& cancel, share_ns::ProgressBar* progress) {
  SubProgressBar valueBar;
  SubProgressBar weightBar;
  valueBar.Attach(progress, m_valueMode ? 0.9f : 0.0f);
  weightBar.Attach(progress, -1.0f);
  static std::atomic<uint64_t> builds{0};
  auto fits = std::make_shared<DiffusionFits>();
  // The counter is shared by all kernels and atomic, so no two builds have the same number. It
  // starts at 1, which leaves 0 to mean that a status has no fits.
  fits->number = ++builds;
  fits->storage = m_diffusion;
  fits->barriers = m_barrierCells;
  share_ns::DataRasterStorage* grid = m_diffusion->lpiGrid.get();
  // The finders only read the segments.
  auto* barriers = const_cast<DiffusionCellSegments*>(m_barrierCellsInUse);
  const double R = m_latticeScale * m_fitRadius;
  if (m_valueMode) {
    fits->value = std::make_unique<LPI2_DK2>();
    const int code = fits->value->Init2(grid, barriers, R, 0.0, cancel, &valueBar);
    if (code != kSuccess) return IsFlagRaised(&cancel) ? kCancelled : code;
    // The cut of low weights is switched off in the value fit because InPointFuncInternal applies
    // its own threshold to the weight fit.
    fits->value->SetCuttingProportion(0.0);
    SetProcessSearch(*fits->value, R);
  }
  const int code = fits->weight.Init2(grid, barriers, R, 0.0, cancel, &weightBar);
  if (code != kSuccess) return IsFlagRaised(&cancel) ? kCancelled : code;
  SetProcessSearch(fits->weight, R);
  // Published once both fits are ready, so a failure between them leaves no incomplete pair.
  m_fits = std::move(fits);
  return kSuccess;
}

namespace {

struct RecordTask {
  int64_t record = 0;
};
using FinderSlot = TaskSlot<RecordTask, sb_ns::BaseClassStatus>;

struct RangeTask {
  int64_t first = 0;
  int64_t end = 0;
};
using RangeSlot = TaskSlot<RangeTask, sb_ns::BaseClassStatus>;

std::unique_ptr<ThreadTaskGroup<FinderSlot>> FinderGroup(WorkerPool* pool) {
  // Uses the caller's pool when there is one, and otherwise a group with threads of its own.
  return pool != nullptr ? std::make_unique<ThreadTaskGroup<FinderSlot>>(*pool)
                         : std::make_unique<ThreadTaskGroup<FinderSlot>>();
}

}  // namespace

// Runs one task per record. Each task writes its own element of nearestCell, so results do not
// depend on the order in which tasks finish. The array is sized before the first task starts.
bool Kernel::FindNearestNeighbors(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                                  WorkerPool* pool) {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  const int64_t n = m_data->GetnRecords();
  bar.SetTotal(std::max<int64_t>(1, n));
  if (!s.nearestCell.InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return false;
  if (!s.nearestCell.ResizeAndZero(n)) return false;
  NeighborsShortestPathInt& finder = *m_barrierFinder;
  auto group = FinderGroup(pool);
  group->SetCancelFlag(&cancel);
  const auto task = [&](FinderSlot& slot, CancelPointer volatile& flag) -> int32_t {
    double world[2];
    if (!m_data->GetCoordinates(slot.payload.record, world, 0)) return kNotEnoughMemory;
    int32_t lattice[2];
    WorldToLattice(world, lattice);
    // A finder status holds the working data of a search, so each slot creates its own at first
    // use and reuses it for later records.
    if (slot.state == nullptr) {
      slot.state.reset(finder.CreateNeighborFinderStatus());
      if (slot.state == nullptr) return kNotEnoughMemory;
    }
    const double point[2] = {double(lattice[0]), double(lattice[1])};
    // The group may redirect the pointer from another thread: load it once.
    const CancelPointer current = __atomic_load_n(&flag, __ATOMIC_SEQ_CST);
    if (finder.FindNeighbors(slot.state.get(), point, -1, true, current) != kSuccess) return kNotEnoughMemory;
    // A record with no reachable cell within the radius keeps -1. It is then left out of the grids
    // and reported as a warning.
    int64_t cell = -1;
    if (finder.GetnNeighbours(slot.state.get()) > 0) cell = finder.NextNeighbour(slot.state.get(), nullptr, nullptr, nullptr);
    s.nearestCell.SetValue(slot.payload.record, cell);
    return kSuccess;
  };
  for (int64_t i = 0; i < n; ++i) {
    if (IsFlagRaised(&cancel)) break;
    if (group->Run(RecordTask{i}, task) != kSuccess) break;
    bar.SetStep(i + 1);
  }
  // Wait comes first in the condition on purpose: the tasks hold references to local objects, so
  // none may still be running when this method returns, even after a break.
  return group->Wait() == kSuccess && !IsFlagRaised(&cancel);
}

int Kernel::BuildProbabilities(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                               WorkerPool* pool) {
  SubProgressBar bars[2];
  bars[0].Attach(progress, 0.5f);
  bars[1].Attach(progress, -1.0f);
  const int64_t N = m_gridIndex.GetIndexCount();
  // Symmetric rates need one number for each edge. With a flow raster, the rate for direction -1
  // sits at 2 * i and the one for +1 at 2 * i + 1.
  const int64_t perCell = m_symmetricRates ? 1 : 2;
  // The last cell along an axis has no next cell inside the grid, so its edge is marked with -1,
  // as are indices that belong to no grid cell. A blocked edge is 0 instead.
  const int32_t lastCell[2] = {m_gridCells[2] - 1, m_gridCells[3] - 1};
  for (int axis = 0; axis < 2; ++axis) {
    if (!NewFloats(s.rates[axis])) return kNotEnoughMemory;
    DiffusionFloats& out = *s.rates[axis];
    if (!out.ResizeAndZero(perCell * N)) return kNotEnoughMemory;
    auto group = pool != nullptr ? std::make_unique<ThreadTaskGroup<RangeSlot>>(*pool)
                                 : std::make_unique<ThreadTaskGroup<RangeSlot>>();
    group->SetCancelFlag(&cancel);
    const auto fill = [&](RangeSlot& slot, CancelPointer volatile& flag) -> int32_t {
      if (slot.state == nullptr && m_barrierFinder != nullptr) {
        slot.state.reset(m_barrierFinder->CreateNeighborFinderStatus());
        if (slot.state == nullptr) return kNotEnoughMemory;
      }
      share_ns::StoreWindow<float> w;
      // Each task has its own window over the shared store, and the index ranges of the tasks do
      // not overlap.
      w.Attach(&out);
      for (int64_t i = slot.payload.first; i < slot.payload.end; ++i) {
        if (IsCancelRaised(flag)) return kCancelled;
        int32_t cell[2];
        const bool inside = m_gridIndex.IndexToCell(cell, i) && cell[axis] < lastCell[axis];
        if (perCell == 1) {
          *w.At(i) = inside ? StepRate(cell[0], cell[1], axis, -1, slot.state.get()) : -1.0f;
        } else {
          *w.At(2 * i) = inside ? StepRate(cell[0], cell[1], axis, -1, slot.state.get()) : -1.0f;
          *w.At(2 * i + 1) = inside ? StepRate(cell[0], cell[1], axis, +1, slot.state.get()) : -1.0f;
        }
      }
      return kSuccess;
    };
    const int64_t workers = std::max<int64_t>(1, group->ThreadCount());
    bars[axis].SetTotal(std::max<int64_t>(1, N));
    int64_t remaining = N;
    int64_t position = 0;
    int32_t code = kSuccess;
    while (remaining > 0) {
      if (IsFlagRaised(&cancel)) {
        code = kCancelled;
        break;
      }
      // Chunks shrink as work runs out, which evens out the threads. With 1600 entries and 4
      // workers the first chunk has 100 and the next 1500 / 16 = 93; the last ones have a single
      // entry.
      const int64_t chunk = std::max<int64_t>(1, remaining / (4 * workers));
      code = group->Run(RangeTask{position, position + chunk}, fill);
      if (code != kSuccess) break;
      remaining -= chunk;
      position += chunk;
      bars[axis].SetStep(position);
    }
    // Waits even after an error, since the tasks use local objects. The earlier code takes
    // precedence over the one from waiting.
    const int32_t waited = group->Wait();
    if (code == kSuccess) code = waited;
    if (code == kSuccess && IsFlagRaised(&cancel)) code = kCancelled;
    if (code != kSuccess) return code;
  }
  return kSuccess;
}

int Kernel::ProcessData(DiffusionStorage& s, const volatile int32_t& cancel, share_ns::ProgressBar* progress) {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  const int64_t N = m_gridIndex.GetIndexCount();
  // Dropped before the mode is looked at, so a density run holds no value grid.
  s.valueGrid.reset();
  if (m_valueMode) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    if (!NewFloats(s.valueGrid) || !s.valueGrid->ResizeAndZero(N)) return kNotEnoughMemory;
  }
  if (IsFlagRaised(&cancel)) return kCancelled;
  if (!NewFloats(s.weightGrid) || !s.weightGrid->ResizeAndZero(N)) return kNotEnoughMemory;
  const int64_t n = m_data->GetnRecords();
  s.mean = kNaN;
  if (m_valueMode) {
    // The mean is not weighted and includes records without a cell. It serves as an offset that is
    // removed before spreading and added back to each prediction.
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      float v, w;
      if (!QueryRecordData(i, v, w)) return kNotEnoughMemory;
      sum += v;
    }
    s.mean = sum / static_cast<double>(n);
  }
  bar.SetTotal(std::max<int64_t>(1, n));
  for (int64_t i = 0; i < n; ++i) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    bar.SetStep(i + 1);
    const int64_t j = s.nearestCell.GetValue(i);
    if (j < 0) continue;
    int32_t cell[2];
    if (!CellOfPoint(s, j, cell)) return kNotEnoughMemory;
    float v, w;
    if (!QueryRecordData(i, v, w)) return kNotEnoughMemory;
    const int64_t index = m_gridIndex.CellToIndex(cell);
    if (m_valueMode) {
      // The deviation is formed in double: at large values a float
      // difference would lose the fraction.
      const float deviation = static_cast<float>(static_cast<double>(v) - s.mean);
      // Records in the same cell are summed. Values 12 and 8 with weights 1 and 3 and mean 10 give
      // a deviation sum of 2 - 6 = -4 and a weight of 4; -4 / 4 + 10 = 9 is their weighted mean.
      s.valueGrid->AddValue(index, deviation * w);
    }
    s.weightGrid->AddValue(index, w);
  }
  return kSuccess;
}

// Reports the records that no cell could take. It reads nearestCell alone, so a restored set
// yields the same warnings as a built one.
StatEngineError Kernel::ProcessDataOutputWarnings(const DiffusionStorage& s, const volatile int32_t& cancel,
                                                  share_ns::ProgressBar* progress) const {
  StatEngineError e;
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  const int64_t n = m_data->GetnRecords();
  bar.SetTotal(std::max<int64_t>(1, n));
  for (int64_t i = 0; i < n; ++i) {
    if (IsFlagRaised(&cancel)) {
      e.Set(kCancelled, nullptr, nullptr);
      return e;
    }
    bar.SetStep(i + 1);
    if (s.nearestCell.GetValue(i) >= 0) continue;
    int32_t id = 0;
    // Without a source identifier the record's position is reported, narrowed to int32.
    if (!m_data->IsField(Field::kSourceId) || !m_data->GetField(i, Field::kSourceId, &id, 0)) id = static_cast<int32_t>(i);
    wchar_t text[16];
    std::swprintf(text, 16, L"%i", id);
    if (!e.AddWarning(kRecordWithoutCell, text)) {
      e.Set(kNotEnoughMemory, nullptr, nullptr);
      return e;
    }
  }
  return e;
}

// Compares a loaded set with the current lattice and data before it is used. Array lengths, mode,
// raster geometry and each cell reference must fit, because later code indexes with them
// unchecked.
bool Kernel::RestoredSetValid(const DiffusionStorage& s) const {
  const int64_t N = m_gridIndex.GetIndexCount();
  const int64_t perCell = m_symmetricRates ? 1 : 2;
  const int64_t n = m_data->GetnRecords();
  if (s.nearestCell.size() != n || s.weightGrid == nullptr || s.weightGrid->size() != N) return false;
  if (m_valueMode != (s.valueGrid != nullptr)) return false;
  if (s.valueGrid != nullptr && s.valueGrid->size() != N) return false;
  for (const auto& r : s.rates) {
    if (r == nullptr || r->size() != perCell * N) return false;
  }
  // The mean is NaN in density mode and finite in value mode, so it serves as one more test of the
  // mode.
  if (m_valueMode != std::isfinite(s.mean)) return false;
  if (s.lpiGrid == nullptr || s.lpiGrid->GetnRecords() != m_gridIndex.GetCellCount() ||
      s.lpiGrid->IsField(Field::kSecondValue) != m_valueMode || !s.lpiGrid->IsField(Field::kFirstValue) ||
      s.lpiGrid->cellSize[0] != m_latticeScale || s.lpiGrid->cellSize[1] != m_latticeScale ||
      s.lpiGrid->cellRange[2] != m_gridCellCount[0] || s.lpiGrid->cellRange[3] != m_gridCellCount[1]) {
    return false;
  }
  for (int d = 0; d < 2; ++d) {
    if (s.lpiGrid->cellRange[d] != 0 ||
        s.lpiGrid->origin[d] != (int64_t{m_gridCells[d]} - m_latticeCells[d]) * m_latticeScale) {
      return false;
    }
  }
  if (s.cellPoints.GetnRecords() > m_gridIndex.GetCellCount()) return false;
  const int64_t cells = s.cellPoints.GetnRecords();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t j = s.nearestCell.GetValue(i);
    // The value -1 is allowed, as it marks a record without a cell.
    if (j < -1 || j >= cells) return false;
    int32_t cell[2];
    if (j >= 0 && !CellOfPoint(s, j, cell)) return false;
  }
  return true;
}

// Recovers the grid cell behind a cell point, undoing the scaling of BuildNearestNeighborData.
// With scale 100 and corner cell -5, coordinate 300 gives 3 - 5 = -2. Coordinates off the cell
// centres or outside the grid are refused.
bool Kernel::CellOfPoint(const DiffusionStorage& s, int64_t record, int32_t cell[2]) const {
  int32_t L[2];
  share_ns::DataTableStatus reader;
  if (!s.cellPoints.GetCoordinates(record, L, 0, reader)) return false;
  for (int d = 0; d < 2; ++d) {
    // A lattice point of a grid cell: a whole number of cells from the
    // lattice's corner.
    if (L[d] < 0 || L[d] % m_latticeScale != 0) return false;
    cell[d] = L[d] / m_latticeScale + m_latticeCells[d];
    if (cell[d] < m_gridCells[d] || cell[d] >= m_gridCells[d + 2]) return false;
  }
  return true;
}

StatEngineError Kernel::Process(bool valueMode, const volatile int32_t& cancel, share_ns::ProgressBar* progress) {
  return Process(valueMode, cancel, progress, nullptr);
}

// Runs the stages in the order their results are needed: lattice, barriers, file name, arrays,
// then fits. m_processed becomes true as the last step, so a failure or cancellation anywhere
// leaves the kernel refusing predictions.
StatEngineError Kernel::Process(bool valueMode, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                                WorkerPool* pool) {
  StatEngineError result;
  const auto fail = [&](int32_t code) {
    // Keeps the first error, so a later general code cannot hide a more exact one.
    if (result.Code() == kSuccess) result.Set(code, nullptr, nullptr);
    return result;
  };
  m_processed = false;
  m_restored = false;
  m_fits.reset();
  try {
    SubProgressBar bars[9];
    const float shares[9] = {0.05f, 0.03f, 0.01f, 0.04f, 0.009f, 0.7f, 0.01f, 0.15f, -1.0f};
    for (int i = 0; i < 9; ++i) bars[i].Attach(progress, shares[i]);
    const int checked = CheckInputs();
    if (checked != kSuccess) return fail(checked);
    // The cost surface may have gained or lost its flow raster since it was
    // set.
    SetCostSurface(m_costSurface);
    // Value mode needs a value field; without one the request becomes a density estimate.
    m_valueMode = valueMode && m_data->IsField(Field::kValue);
    m_hasWeights = m_data->IsField(Field::kRecordWeight);
    // Must precede the two calls below: the barriers are converted to this lattice, and the file
    // name covers its numbers.
    int code = DeriveLattice();
    if (code != kSuccess) return fail(code);
    code = ConvertBarriers(cancel);
    if (code != kSuccess) return fail(code);
    std::wstring name;
    code = ProcessName(name);
    if (code != kSuccess) return fail(code);
    NamedProcessMutex mutex;
    // Other runs with the same name wait here, so one builds and saves while the others find its
    // file when they continue.
    mutex.LockResource(name);
    if (IsFlagRaised(&cancel)) return fail(kCancelled);
    auto restored = std::make_shared<DiffusionStorage>();
    bool fromFile = false;
    if (restored->SaveLoadFile(name.c_str(), StatusSaver::kLoad) && RestoredSetValid(*restored)) {
      // The finder is not part of the saved set, so it is rebuilt over the restored cell points.
      code = BuildFinder(*restored, cancel, &bars[1]);
      if (code != kSuccess) return fail(code);
      m_diffusion = restored;
      fromFile = true;
    }
    // A set that did not fit holds its whole-state file, which would refuse
    // the save of the new one.
    restored.reset();
    if (!fromFile) {
      auto s = std::make_shared<DiffusionStorage>();
      const auto failed = [&]() { return fail(IsFlagRaised(&cancel) ? kCancelled : kNotEnoughMemory); };
      // Each stage feeds the next: the finder searches these points, the nearest cells and the
      // rates come from the finder, and the gathering needs the nearest cells.
      if (!BuildNearestNeighborData(*s, cancel, &bars[0])) return failed();
      code = BuildFinder(*s, cancel, &bars[1]);
      if (code != kSuccess) return fail(code);
      if (!FindNearestNeighbors(*s, cancel, &bars[2], pool)) return failed();
      code = BuildProbabilities(*s, cancel, &bars[3], pool);
      if (code != kSuccess) return fail(code);
      code = ProcessData(*s, cancel, &bars[4]);
      if (code != kSuccess) return fail(code);
      // The arrays are lent as plain pointers. The simulation works on the grids that ProcessData
      // has filled, and CreateLPIData reads the outcome from the same stores.
      DiffusionArrays arrays;
      arrays.valueGrid = s->valueGrid.get();
      arrays.weightGrid = s->weightGrid.get();
      arrays.rates[0] = s->rates[0].get();
      arrays.rates[1] = s->rates[1].get();
      arrays.symmetricRates = m_symmetricRates;
      arrays.densityMode = !m_valueMode;
      arrays.dataCellCount[0] = m_dataCellCount[0];
      arrays.dataCellCount[1] = m_dataCellCount[1];
      arrays.iterations = m_nIterations;
      if (!SimulateDiffusionProcess(arrays, cancel, &bars[5], pool)) return failed();
      if (!CreateLPIData(*s, cancel, &bars[6])) return failed();
      if (IsFlagRaised(&cancel)) return fail(kCancelled);
      if (!s->SaveLoadFile(name.c_str(), StatusSaver::kSave)) return fail(kNotEnoughMemory);
      // Published after the save has succeeded, so a failed save does not replace the member.
      m_diffusion = s;
    }
    StatEngineError warnings = ProcessDataOutputWarnings(*m_diffusion, cancel, &bars[8]);
    result.Merge(warnings);
    if (result.Code() != kSuccess) {
      // Without warnings checked or fits built the set is of no use, so it is released on both
      // failure paths from here on.
      m_diffusion.reset();
      return result;
    }
    code = BuildFits(cancel, &bars[7]);
    if (code != kSuccess) {
      m_diffusion.reset();
      return fail(code);
    }
    // Remembered separately because the setting may change later, while leave-one-out must repeat
    // the walk that produced these arrays.
    m_processedIterations = m_nIterations;
    m_restored = fromFile;
    m_processed = true;
    return result;
  } catch (...) {
    ResetFloatingPointUnit();
    return fail(kNotEnoughMemory);
  }
}

// ---- prediction and cross-validation ---------------------------------------------------

bool Kernel::PrepareStatus(DiffusionKernelStatus& status) const {
  const uint64_t number = m_fits != nullptr ? m_fits->number : 0;
  // The usual case for repeated predictions: the status already belongs to these fits. After a new
  // Process the number differs, and the fit statuses are created again.
  if (status.fitsOf_ == number) return true;
  status.weightFit_.reset();
  status.valueFit_.reset();
  status.fitsOf_ = 0;
  if (m_fits == nullptr) return true;
  status.weightFit_.reset(m_fits->weight.CreateNeighborWeightsStatus());
  if (status.weightFit_ == nullptr) return false;
  if (m_fits->value != nullptr) {
    status.valueFit_.reset(m_fits->value->CreateNeighborWeightsStatus());
    if (status.valueFit_ == nullptr) {
      // Both are dropped when the second fails. fitsOf_ is still 0, so the next call makes a new
      // attempt.
      status.weightFit_.reset();
      return false;
    }
  }
  status.fitsOf_ = number;
  return true;
}

// The caller owns the returned object. Null stands for any failure, since neither an exception nor
// an error code leaves this method.
sb_ns::BaseClassStatus* Kernel::CreateNeighborWeightsStatus() const {
  auto* status = new (std::nothrow) DiffusionKernelStatus();
  if (status == nullptr) return nullptr;
  bool ready = false;
  try {
    ready = PrepareStatus(*status);
  } catch (...) {
    ResetFloatingPointUnit();
  }
  if (!ready) {
    delete status;
    return nullptr;
  }
  return status;
}

// Predicts at one world location. The weight fit comes first: in density mode it is the result,
// and in value mode it decides whether the value fit is worth asking. A null status selects the
// kernel's own, which callers on several threads must not share.
int Kernel::InPointFuncInternal(sb_ns::BaseClassStatus* status, double& out, const double* xy) {
  out = kNaN;
  if (!m_processed || m_fits == nullptr) return kSourceDatasetsProblem;
  try {
    DiffusionKernelStatus& s = status != nullptr ? static_cast<DiffusionKernelStatus&>(*status) : *m_defaultStatus;
    if (!PrepareStatus(s)) return kNotEnoughMemory;
    for (int d = 0; d < 2; ++d) {
      // Points on the border are refused, and so are NaN coordinates, because no comparison with
      // NaN holds.
      if (!(m_latticeBox[d] < xy[d] && xy[d] < m_latticeBox[d + 2])) return kNotEnoughNeighbours;
    }
    const bool usable = m_costSurface == nullptr || m_costSurface->CheckPoint(xy);
    if (!usable) {
      // Impassable ground holds no density, and no value.
      if (!m_valueMode) out = 0.0;
      return kSuccess;
    }
    double uv[2];
    // The same conversion as WorldToLattice but without rounding, so predictions vary smoothly
    // inside a lattice unit.
    for (int d = 0; d < 2; ++d) uv[d] = (xy[d] * m_invCellSize - m_latticeCells[d] - 0.5) * m_latticeScale;
    double w = kNaN;
    int code = m_fits->weight.InPointFuncInternal(s.weightFit_.get(), &w, false, false, false, uv, -1, -1);
    if (!m_valueMode) {
      // No spread weight within reach is a valid answer for a density, namely zero, and not an
      // error as it is for a value.
      if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
        out = 0.0;
        return kSuccess;
      }
      if (code != kSuccess) return code;
      // The grid holds weight per cell; dividing by the cell area gives weight per unit area. A
      // fit can dip below zero, which is cut to 0.
      out = w > 0.0 ? w * m_invCellArea : 0.0;
      return kSuccess;
    }
    if (code != kSuccess) return code;
    if (m_cuttingThreshold > w) return kWeightParameterTooSmall;
    double r = kNaN;
    code = m_fits->value->InPointFuncInternal(s.valueFit_.get(), &r, false, false, false, uv, -1, -1);
    if (code != kSuccess) return code;
    // The value fit works on deviations, so the mean removed in ProcessData is added back.
    out = r + m_diffusion->mean;
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    out = kNaN;
    return kNotEnoughMemory;
  }
}

double Kernel::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  double out = kNaN;
  err = InPointFuncInternal(status, out, xy);
  // A location without a prediction is not an error for this caller: it gets success together with
  // NaN.
  if (err == kNotEnoughNeighbours || err == kWeightParameterTooSmall) err = kSuccess;
  return out;
}

// In density mode the range comes from the spread grid, in value mode from the measured data.
// Either pointer may be null when that end is not wanted.
int Kernel::GetMinMax(double* min, double* max) {
  if (min == nullptr && max == nullptr) return kSuccess;
  if (!m_processed || m_diffusion == nullptr) return kSourceDatasetsProblem;
  if (!m_valueMode) {
    double top = 0.0;
    const DiffusionFloats& g = *m_diffusion->weightGrid;
    for (auto it = g.begin(); it != g.end(); ++it) top = std::max(top, static_cast<double>(*it));
    // A density, like the predictions: the spread weight per unit area.
    if (min != nullptr) *min = 0.0;
    if (max != nullptr) *max = top * m_invCellArea;
    return kSuccess;
  }
  double lo = kNaN;
  double hi = kNaN;
  if (!m_data->ComputeFieldStats(Field::kValue) || !m_data->QueryMinMax(Field::kValue, &lo, &hi, 0) ||
      !(lo <= hi)) {
    return kSourceDatasetsProblem;
  }
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  return kSuccess;
}

int Kernel::QueryOriginalDataBox(double (*const box)[2]) const {
  if (m_data == nullptr) return 1;
  return m_data->QueryBox(box) ? 0 : 1;
}

namespace {

// Field 1 of the data set as a value source (NaN where it cannot be read).
class RecordValues final : public ValueSource {
 public:
  explicit RecordValues(const DataStorage2D& data) : data_(data) {}
  int64_t GetnRecords() const override { return data_.GetnRecords(); }
  double GetValue(int64_t position) const override {
    double v = std::numeric_limits<double>::quiet_NaN();
    if (!data_.GetField(position, Field::kValue, &v, 0)) return std::numeric_limits<double>::quiet_NaN();
    return v;
  }

 private:
  const DataStorage2D& data_;
};

}  // namespace

// Value mode samples the measured values themselves. Density mode has none, so it samples
// predictions over the data box, which requires a completed Process.
int Kernel::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  try {
    if (m_data == nullptr) return kSourceDatasetsProblem;
    if (m_valueMode) {
      m_data->ComputeFieldStats(Field::kValue);
      double lo = kNaN, hi = kNaN;
      m_data->QueryMinMax(Field::kValue, &lo, &hi, 0);
      const RecordValues source(*m_data);
      const SampledValueView view(n, static_cast<uint64_t>(m_data->GetnRecords()), &source, lo, hi);
      samples.resize(static_cast<size_t>(view.size));
      for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
      return kSuccess;
    }
    double box[2][2];
    if (const int code = QueryOriginalDataBox(box); code != kSuccess) return code;
    return QueryAreaData2(samples, box, this, 1024, cancel);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int64_t Kernel::GetnCrossValidationPoints() { return m_data != nullptr ? m_data->GetnRecords() : 0; }

bool Kernel::IsCrossValidationColumn(ValidationType, int column, int& count) {
  count = 1;
  switch (column) {
    case Field::kSourceId:
    case Field::kIncluded:
    case Field::kX:
    case Field::kY:
      return true;
    case Field::kMeasured:
    case Field::kPredicted:
      return m_valueMode;
    case Field::kDensity:
      return !m_valueMode;
    case Field::kWeight:
      return m_data != nullptr && m_data->IsField(Field::kRecordWeight);
    default:
      return false;
  }
}

int Kernel::GetValue(int identifier, double& value) {
  value = kNaN;
  // Unknown identifiers, and states without a density, answer with success and NaN.
  if (identifier != kIntegralSquaredDensity || m_valueMode || !m_processed || m_diffusion == nullptr) return kSuccess;
  double sum = 0.0;
  const DiffusionFloats& g = *m_diffusion->weightGrid;
  for (auto it = g.begin(); it != g.end(); ++it) {
    const double w = *it;
    sum += w * w;
  }
  // Squaring w / area and multiplying by the area leaves w * w / area. Two cells of area 4 with
  // weight 2 each give 8 / 4 = 2.
  value = sum * m_invCellArea;
  return kSuccess;
}

// Finds how much of a record's own weight is left in its cell after spreading. It copies the
// stored rates around that cell into a small window, places the weight at the centre and repeats
// the walk. The caller subtracts the result from the full grid, so no second Process is needed.
int Kernel::LeaveOneOut(DiffusionKernelStatus& status, int64_t gridPosition, const int32_t cell[2], double weight,
                        double& own) const {
  (void)gridPosition;
  own = 0.0;
  CellWindow window;
  // The walk the stored fields were spread with: a longer one would read
  // rates beyond the grid.
  if (!window.Init(m_processedIterations)) return kNotEnoughMemory;
  if (status.work_ == nullptr) {
    status.work_.reset(new (std::nothrow) DiffusionKernelStatus::Work);
    if (status.work_ == nullptr) return kNotEnoughMemory;
  }
  DiffusionKernelStatus::Work& work = *status.work_;
  const int64_t count = window.IndexCount();
  const int64_t perCell = m_symmetricRates ? 1 : 2;
  const CellBox& box = window.WindowBox();
  for (int axis = 0; axis < 2; ++axis) {
    WindowField& out = work.rates[axis];
    if (!out.ResizeAndZero(perCell * count)) return kNotEnoughMemory;
    // Windows over both stores: one lookup per frame, not per element.
    share_ns::StoreWindow<float> from;
    share_ns::StoreWindow<float> to;
    from.Attach(m_diffusion->rates[axis].get());
    to.Attach(&out);
    // Along y the grid index steps through y's interleaved bits, the carry
    // running over the other axis's bits set to ones.
    const uint64_t yMask = static_cast<uint64_t>(m_gridIndex.GetAxisMask(1));
    for (int32_t x = box.lo[0]; x < box.hi[0]; ++x) {
      const int32_t gx = cell[0] + x;
      const bool columnInGrid = gx >= m_gridCells[0] && gx < m_gridCells[2];
      const bool xInside = axis != 0 || x + 1 < box.hi[0];
      int64_t i = window.IndexOf(x, box.lo[1]);
      // The grid position is unknown until the first cell of the column inside the grid; from
      // there it is stepped instead of looked up.
      int64_t g = -1;
      for (int32_t y = box.lo[1]; y < box.hi[1]; ++y, ++i) {
        const int32_t gy = cell[1] + y;
        const bool inside = xInside && (axis != 1 || y + 1 < box.hi[1]);
        const bool inGrid = columnInGrid && gy >= m_gridCells[1] && gy < m_gridCells[3];
        if (inGrid) {
          if (g < 0) {
            const int32_t gridCell[2] = {gx, gy};
            g = m_gridIndex.CellToIndex(gridCell);
          } else {
            const uint64_t u = static_cast<uint64_t>(g);
            // With a y mask of 1010, position 0111 has y bits 0-1. Setting the other bits gives
            // 0111, adding one gives 1000, and restoring them gives 1101: y has moved from 1 to 2
            // and x is unchanged.
            g = static_cast<int64_t>((((u | ~yMask) + 1) & yMask) | (u & ~yMask));
          }
        }
        if (!inside || !inGrid) {
          // Edges leading out of the window or lying outside the grid get the same -1 mark that
          // BuildProbabilities uses for a missing edge.
          for (int64_t k = 0; k < perCell; ++k) *to.At(perCell * i + k) = -1.0f;
          continue;
        }
        for (int64_t k = 0; k < perCell; ++k) *to.At(perCell * i + k) = *from.At(perCell * g + k);
      }
    }
  }
  WindowField& field = work.field;
  if (!field.ResizeAndZero(count)) return kNotEnoughMemory;
  field.SetValue(window.OriginIndex(), static_cast<float>(weight));
  const DiffusionField* rates[2] = {&work.rates[0], &work.rates[1]};
  // A flag that stays 0: the walk for a single record is short and is not interrupted.
  const int32_t never = 0;
  if (!window.SweepLines(field, rates, !m_symmetricRates, never, nullptr)) return kNotEnoughMemory;
  own = field.GetValue(window.OriginIndex());
  return kSuccess;
}

// Fills one table row for a record. Types 2 and 3 read the record's grid cell, and type 3 first
// removes the record's own share. Other types take the location from the table and predict there.
// A missing prediction is noted in the included field and still returns success.
int Kernel::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                        share_ns::DataTable<double, 0, 2>* table) {
  try {
    if (table == nullptr) return kInputValueOutOfRange;
    if (!m_processed || m_diffusion == nullptr) return kSourceDatasetsProblem;
    const bool hasIncluded = table->IsField(Field::kIncluded);
    const auto included = [&](int32_t code) {
      if (hasIncluded) {
        // The reason is stored as a byte, with the success code marking a row that has a
        // prediction.
        const uint8_t b = static_cast<uint8_t>(code);
        table->SetField(record, Field::kIncluded, &b, 0);
      }
    };
    const int t = static_cast<int>(type);
    if (t != 2 && t != 3) {
      // The table gives the locations: the fitted surface there.
      double xy[2];
      if (!table->GetField(record, Field::kX, &xy[0], 0) || !table->GetField(record, Field::kY, &xy[1], 0)) {
        return kSourceDatasetsProblem;
      }
      double out = kNaN;
      const int code = InPointFuncInternal(status, out, xy);
      // These two codes describe the location and not a fault, so they are recorded in the row and
      // the run goes on.
      if (code != kSuccess && code != kNotEnoughNeighbours && code != kWeightParameterTooSmall) return code;
      included(code);
      if (code == kSuccess) table->SetField(record, m_valueMode ? Field::kPredicted : Field::kDensity, &out, 0);
      return kSuccess;
    }
    DiffusionKernelStatus& s =
        status != nullptr ? static_cast<DiffusionKernelStatus&>(*status) : *m_defaultStatus;
    if (record < 0 || record >= m_data->GetnRecords()) return kInputValueOutOfRange;
    int32_t id = -1;
    if (m_data->IsField(Field::kSourceId)) m_data->GetField(record, Field::kSourceId, &id, 0);
    table->SetField(record, Field::kSourceId, &id, 0);
    double xy[2];
    if (!m_data->GetCoordinates(record, xy, 0)) return kNotEnoughMemory;
    table->SetField(record, Field::kX, &xy[0], 0);
    table->SetField(record, Field::kY, &xy[1], 0);
    float v, w;
    if (!QueryRecordData(record, v, w)) return kNotEnoughMemory;
    if (m_valueMode) {
      const double measured = v;
      table->SetField(record, Field::kMeasured, &measured, 0);
    }
    if (m_hasWeights) {
      const double weight = w;
      table->SetField(record, Field::kWeight, &weight, 0);
    }
    const int64_t j = m_diffusion->nearestCell.GetValue(record);
    // The record lies where no cell could be reached. Its location and measured value are already
    // in the row, but no prediction follows.
    if (j < 0) {
      included(kInsideBarrier);
      return kSuccess;
    }
    int32_t cell[2];
    if (!CellOfPoint(*m_diffusion, j, cell)) return kNotEnoughMemory;
    const int64_t g = m_gridIndex.CellToIndex(cell);
    // Stays 0 for type 2, so the subtractions below leave the full grid values unchanged.
    double own = 0.0;
    if (t == 3) {
      const int code = LeaveOneOut(s, g, cell, w, own);
      if (code != kSuccess) return code;
    }
    const double B = static_cast<double>(m_diffusion->weightGrid->GetValue(g)) - own;
    if (!m_valueMode) {
      const double density = B > 0.0 ? B * m_invCellArea : 0.0;
      table->SetField(record, Field::kDensity, &density, 0);
    } else {
      // With its own share removed, an isolated record has almost no weight left, and dividing by
      // it would give a meaningless value.
      if (m_cuttingThreshold > B) {
        included(kWeightParameterTooSmall);
        return kSuccess;
      }
      // Rounded through float as in ProcessData, so what is subtracted matches what was added for
      // this record.
      const double deviation = static_cast<float>(static_cast<double>(v) - m_diffusion->mean);
      const double A = static_cast<double>(m_diffusion->valueGrid->GetValue(g)) - deviation * own;
      // Take the cell with deviation sum -4, weight 4 and mean 10, ignoring any spread. Leaving
      // out the value 8 with weight 3 gives B = 1 and A = -4 + 6 = 2, so the prediction is 12, the
      // value of the other record.
      const double predicted = A / B + m_diffusion->mean;
      table->SetField(record, Field::kPredicted, &predicted, 0);
    }
    included(kSuccess);
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
