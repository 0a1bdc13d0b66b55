// The exact random walk of the diffusion kernel: explicit diffusion steps,
// along x and then along y, over a field of deposited amounts, with the
// transition rates of the lattice edges. No numbers are drawn; the result
// depends only on the deposits and the rates.
//
// A SimulationWindow describes one walk of a iterations: the inner box (the
// cells holding deposits at the start, cell coordinates relative to its low
// corner), the window around it (margin k = floor((a + b + 3) / 2) cells on
// every side) and the outer box, a + b cells beyond the inner box, that
// shrinks by one cell per step. Work is confined to the active box: it
// starts as the inner box and grows by one cell per side and step (mass
// moves at most one cell), clipped to the outer box, so a walk whose value
// is wanted only at its start cell (b = 0) leaves behind the cells that can
// no longer reach it.
//
// Two forms: the full grid (GridWindow) over the lattice's bit-interleaved
// index, whose indices are those of the kernel's grid arrays, swept line by
// line on the worker pool; and the single cell (CellWindow) over a
// row-major WindowIndex, swept serially on the calling thread, for
// cross-validation.
//
// Arrays: the field holds one float per index of the window; a rate array
// holds per index either one rate p[i] for the edge from i to the next cell
// along its axis (symmetric) or two, p0[i] at 2i for the step from the next
// cell back to i and p1[i] at 2i + 1 for the step from i to the next cell
// (directed). The field is read and written, the rates only read; every
// array must hold the whole index space. A store that cannot be read or
// written fails the sweep (false).
//
// Threads: a window is used by the thread that built it. Several threads
// may each sweep their own window and arrays at once.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "models/diffusion/window_index.h"
#include "qeengine/abstract_storage.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/progress_bar.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

class WorkerPool;

using DiffusionField = share_ns::AbstractStorage<float, int64_t>;
using LatticeIndex = share_ns::MixIndexConverter<int64_t, int32_t, 2>;

// (lo x, lo y, hi x, hi y), hi exclusive.
struct CellBox {
  int32_t lo[2];
  int32_t hi[2];
};

template <class Index>
class SimulationWindow {
 public:
  static constexpr bool kParallel = !std::is_same_v<Index, WindowIndex>;

  SimulationWindow() = default;
  SimulationWindow(const SimulationWindow&) = delete;
  SimulationWindow& operator=(const SimulationWindow&) = delete;

  // The full grid: inner size = the data cells per axis, a = b = the
  // iteration count. False when a size is below 1, a or b is negative, or
  // the index cannot be initialised over the window box.
  bool Init(const int32_t innerSize[2], int32_t a, int32_t b)
    requires(kParallel)
  {
    return InitBoxes(innerSize, a, b);
  }
  // The single cell: inner size (1, 1), b = 0, over the caller's window
  // index, which this builds over the window box. False as above.
  bool Init(int32_t a)
    requires(!kParallel)
  {
    const int32_t one[2] = {1, 1};
    return InitBoxes(one, a, 0);
  }

  int32_t Steps() const { return steps_; }
  int32_t Reach() const { return reach_; }
  int32_t Margin() const { return margin_; }
  const CellBox& WindowBox() const { return window_; }
  const CellBox& InnerBox() const { return inner_; }
  const CellBox& OuterBox() const { return outer_; }
  const Index& GetIndex() const { return index_; }
  int64_t IndexCount() const { return indexCount_; }
  // The index of cell (0, 0), the inner box's low corner.
  int64_t OriginIndex() const { return originIndex_; }
  int64_t IndexOf(int32_t x, int32_t y) const {
    const int32_t cell[2] = {x, y};
    return index_.CellToIndex(cell);
  }

  // a iterations over field with rates[0] (x) and rates[1] (y). Progress
  // takes the whole remaining share of its parent, in 2a steps. False when
  // the cancel flag is raised between lines or passes (the field is then
  // partly updated), or, in parallel, when a line task fails. pool: the
  // process-wide pool when null (full grid only); with fewer than two
  // workers the lines run on the calling thread.
  bool SweepLines(DiffusionField& field, const DiffusionField* const rates[2], bool directed,
                  const volatile int32_t& cancel, share_ns::ProgressBar* progress, WorkerPool* pool = nullptr);

  // One explicit step along the current pass's axis for the pass's width of
  // cells from start (a line start of the active box). Always 0.
  template <bool directed>
  int32_t UpdateLine(int64_t start);

 private:
  struct Sweep {
    DiffusionField* field = nullptr;
    const DiffusionField* rates = nullptr;
    int axis = 0;
    int32_t width = 0;
    // The active box's first cell along the axis, as a window offset.
    int32_t firstOffset = 0;
  };
  class HeldWindows;

  bool InitBoxes(const int32_t innerSize[2], int32_t a, int32_t b);
  // The single-cell walk over arrays held in one piece each: the same
  // arithmetic, element by element, on raw pointers (a pass along x works
  // on whole rows at once). False when the arrays are not in one piece.
  bool SweepContiguous(DiffusionField& field, const DiffusionField* const rates[2], bool directed,
                       const volatile int32_t& cancel, share_ns::ProgressBar* progress, bool& done);
  template <bool directed>
  void PassRows(float* u, const float* p, const CellBox& active, int axis);
  template <bool directed>
  void Line(HeldWindows& u, HeldWindows& p, int64_t start);
  // Four lines side by side whose cells fill the interleaved index's 4 x 4
  // blocks, from the first line's term across (a multiple of 16): two
  // cells along the axis by two lines are four consecutive indices, swept
  // as one vector.
  template <bool directed, int axis>
  void Band(HeldWindows& u, HeldWindows& p, int64_t across);
  bool Pass(const CellBox& active, bool directed, const volatile int32_t& cancel, WorkerPool* pool);

  int32_t steps_ = 0;
  int32_t reach_ = 0;
  int32_t margin_ = 0;
  int32_t innerSize_[2] = {0, 0};
  CellBox window_{};
  CellBox inner_{};
  CellBox outer_{};
  Index index_;
  int64_t indexCount_ = 0;
  int64_t originIndex_ = 0;
  // The index of a cell is the sum of one term per axis, by window offset
  // (the interleaved index puts each axis in its own bits): a line's cells
  // are its fixed term plus the terms of its axis.
  std::vector<int64_t> axisTerm_[2];
  // The low four index bits are x0 y0 x1 y1 (the interleaved index of a
  // window of at least 3 x 3 cells): bands apply.
  bool blocks_ = false;
  Sweep sweep_;
  std::vector<float> scratch_;
};

using GridWindow = SimulationWindow<LatticeIndex>;
using CellWindow = SimulationWindow<WindowIndex>;

extern template class SimulationWindow<LatticeIndex>;
extern template class SimulationWindow<WindowIndex>;

// What SimulateDiffusionProcess spreads: the kernel's grid arrays over the
// full-grid window of its data cells.
struct DiffusionArrays {
  DiffusionField* valueGrid = nullptr;   // swept in value mode only
  DiffusionField* weightGrid = nullptr;  // always swept
  const DiffusionField* rates[2] = {nullptr, nullptr};
  bool symmetricRates = true;
  bool densityMode = false;
  int32_t dataCellCount[2] = {0, 0};
  int32_t iterations = 0;
};

// Spreads the deposits over the whole grid: in value mode the value grid in
// the first half of the progress range, then the weight grid in the rest
// (density mode: only the weight grid, over the whole range). False when the
// window cannot be built, the cancel flag is raised or a sweep fails.
bool SimulateDiffusionProcess(const DiffusionArrays& arrays, const volatile int32_t& cancel,
                              share_ns::ProgressBar* progress, WorkerPool* pool = nullptr);

}  // namespace qe_ns
