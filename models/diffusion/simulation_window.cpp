#include "models/diffusion/simulation_window.h"

#include <algorithm>
#include <memory>

#include "runtime/floating_point_reset.h"

#include "qeengine/store_window.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {
namespace {

// A run of consecutive lines of one pass, handed to one task: the first
// line's start index and cell, and the number of lines.
struct LineRun {
  int64_t index = 0;
  int32_t cell[2] = {0, 0};
  int32_t count = 0;
};

struct NoState {};
using LineSlot = TaskSlot<LineRun, NoState>;

// The fewest cell updates a line task holds (narrow early passes).
constexpr int64_t kCellsPerTask = 4096;

bool Fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

template <class Index>
bool SimulationWindow<Index>::InitBoxes(const int32_t innerSize[2], int32_t a, int32_t b) {
  if (a < 0 || b < 0 || innerSize[0] < 1 || innerSize[1] < 1) return false;
  const int64_t reach = int64_t{a} + b;
  const int64_t k = std::max<int64_t>(0, (reach + 3) / 2);
  for (int d = 0; d < 2; ++d) {
    if (!Fits32(innerSize[d] + reach) || !Fits32(innerSize[d] + k)) return false;
  }
  steps_ = a;
  reach_ = b;
  margin_ = static_cast<int32_t>(k);
  for (int d = 0; d < 2; ++d) {
    innerSize_[d] = innerSize[d];
    window_.lo[d] = -margin_;
    window_.hi[d] = innerSize[d] + margin_;
    inner_.lo[d] = 0;
    inner_.hi[d] = innerSize[d];
    outer_.lo[d] = static_cast<int32_t>(-reach);
    outer_.hi[d] = static_cast<int32_t>(innerSize[d] + reach);
  }
  const int32_t box[2][2] = {{window_.lo[0], window_.lo[1]}, {window_.hi[0], window_.hi[1]}};
  if (!index_.Init(box)) return false;
  indexCount_ = index_.GetIndexCount();
  originIndex_ = IndexOf(0, 0);
  return true;
}

template <class Index>
int64_t SimulationWindow<Index>::NextIndex(int64_t i) const {
  if constexpr (kParallel) {
    // The carry runs through the other axes' bits, which are set to ones.
    const uint64_t u = static_cast<uint64_t>(i);
    return static_cast<int64_t>((((u | ~sweep_.mask) + 1) & sweep_.mask) | (u & ~sweep_.mask));
  } else {
    return i + sweep_.stride;
  }
}

template <class Index>
int64_t SimulationWindow<Index>::PrevIndex(int64_t i) const {
  if constexpr (kParallel) {
    const uint64_t u = static_cast<uint64_t>(i);
    return static_cast<int64_t>((((u & sweep_.mask) - 1) & sweep_.mask) | (u & ~sweep_.mask));
  } else {
    return i - sweep_.stride;
  }
}

template <class Index>
template <bool directed>
int32_t SimulationWindow<Index>::UpdateLine(int64_t start) {
  share_ns::StoreWindow<float> u;
  share_ns::StoreWindow<float> p;
  u.Attach(sweep_.field);
  p.Attach(const_cast<DiffusionField*>(sweep_.rates));
  // Every right-hand value is the one before this step: the cell written
  // last is carried in uPrev, read before it was overwritten.
  int64_t prev = PrevIndex(start);
  float uPrev = *u.At(prev);
  float uCur = *u.At(start);
  float p0Prev;
  float p1Prev;
  if constexpr (directed) {
    p0Prev = *p.At(2 * prev);
    p1Prev = *p.At(2 * prev + 1);
  } else {
    p0Prev = p1Prev = *p.At(prev);
  }
  int64_t cur = start;
  for (int32_t j = 0; j < sweep_.width; ++j) {
    const int64_t next = NextIndex(cur);
    const float uNext = *u.At(next);
    float p0Cur;
    float p1Cur;
    if constexpr (directed) {
      p0Cur = *p.At(2 * cur);
      p1Cur = *p.At(2 * cur + 1);
    } else {
      p0Cur = p1Cur = *p.At(cur);
    }
    // Single precision, left to right: keep, plus from behind, plus from
    // ahead (the symmetric form is the directed one with p0 = p1).
    *u.At(cur) = (1.0f - (p1Cur + p0Prev)) * uCur + p1Prev * uPrev + p0Cur * uNext;
    uPrev = uCur;
    uCur = uNext;
    p0Prev = p0Cur;
    p1Prev = p1Cur;
    cur = next;
  }
  return 0;
}

template <class Index>
bool SimulationWindow<Index>::Pass(const CellBox& active, bool directed, const volatile int32_t& cancel,
                                   WorkerPool* pool) {
  const int axis = sweep_.axis;
  const int32_t sub[2][2] = {{active.lo[0], active.lo[1]}, {active.hi[0], active.hi[1]}};
  int32_t cell[2] = {active.lo[0], active.lo[1]};
  int64_t index = index_.CellToIndex(cell);
  const auto update = [&](int64_t start) {
    return directed ? UpdateLine<true>(start) : UpdateLine<false>(start);
  };
  if constexpr (kParallel) {
    std::unique_ptr<ThreadTaskGroup<LineSlot>> group =
        pool != nullptr ? std::make_unique<ThreadTaskGroup<LineSlot>>(*pool) : std::make_unique<ThreadTaskGroup<LineSlot>>();
    if (group->ThreadCount() >= 2) {
      group->SetCancelFlag(&cancel);
      const auto task = [&](LineSlot& slot, CancelPointer volatile& flag) -> int32_t {
        LineRun run = slot.payload;
        for (int32_t n = 0; n < run.count; ++n) {
          if (IsCancelRaised(flag)) return 25;
          if (n > 0) index_.NextInBox(&run.index, run.cell, sub, axis);
          update(run.index);
        }
        return 0;
      };
      // A few tasks per worker and pass, none below a minimum of cell
      // updates: each dispatch wakes a worker, which costs more than a
      // short line does.
      const int64_t lines = int64_t{active.hi[1 - axis]} - active.lo[1 - axis];
      const int64_t byWorkers = (lines + 4 * group->ThreadCount() - 1) / (4 * group->ThreadCount());
      const int64_t byCells = kCellsPerTask / std::max<int32_t>(1, sweep_.width);
      const auto linesPerTask = static_cast<int32_t>(std::max<int64_t>({1, byWorkers, byCells}));
      bool more = true;
      while (more) {
        if (IsFlagRaised(&cancel)) {
          group->Wait();
          return false;
        }
        LineRun run;
        run.index = index;
        run.cell[0] = cell[0];
        run.cell[1] = cell[1];
        run.count = 1;
        while ((more = index_.NextInBox(&index, cell, sub, axis)) && run.count < linesPerTask) ++run.count;
        if (group->Run(run, task) != 0) {
          group->Wait();
          return false;
        }
      }
      return group->Wait() == 0;
    }
  }
  do {
    if (IsFlagRaised(&cancel)) return false;
    update(index);
  } while (index_.NextInBox(&index, cell, sub, axis));
  return true;
}

template <class Index>
template <bool directed>
void SimulationWindow<Index>::PassRows(float* __restrict u, const float* __restrict p, const CellBox& active,
                                       int axis) {
  // The rates of a cell i: p0 (the step back from the next cell) and p1
  // (the step to it); one rate for both when symmetric.
  constexpr int64_t k = directed ? 2 : 1;
  constexpr int64_t one = directed ? 1 : 0;
  // Row-major over the window: x steps by the window's height.
  const int64_t c1 = int64_t{window_.hi[1]} - window_.lo[1];
  const int32_t wx = active.hi[0] - active.lo[0];
  const int32_t wy = active.hi[1] - active.lo[1];
  const int32_t start[2] = {active.lo[0], active.lo[1]};
  const int64_t first = index_.CellToIndex(start);
  if (axis == 1) {
    // Lines along y lie in one piece: each new value from the old ones of
    // the line, through a scratch line.
    float* __restrict line = scratch_.data();
    for (int32_t x = 0; x < wx; ++x) {
      const int64_t s = first + x * c1;
      for (int32_t j = 0; j < wy; ++j) {
        const int64_t i = s + j;
        line[j] = (1.0f - (p[k * i + one] + p[k * (i - 1)])) * u[i] + p[k * (i - 1) + one] * u[i - 1] +
                  p[k * i] * u[i + 1];
      }
      for (int32_t j = 0; j < wy; ++j) u[s + j] = line[j];
    }
    return;
  }
  // Along x: row by row over the whole active width in y, the old row
  // before carried in the scratch line.
  float* __restrict before = scratch_.data();
  const int64_t back = first - c1;
  for (int32_t j = 0; j < wy; ++j) before[j] = u[back + j];
  for (int32_t x = 0; x < wx; ++x) {
    const int64_t row = first + x * c1;
    for (int32_t j = 0; j < wy; ++j) {
      const int64_t i = row + j;
      const int64_t b = i - c1;
      const float cur = u[i];
      const float next = (1.0f - (p[k * i + one] + p[k * b])) * cur + p[k * b + one] * before[j] + p[k * i] * u[i + c1];
      before[j] = cur;
      u[i] = next;
    }
  }
}

template <class Index>
bool SimulationWindow<Index>::SweepContiguous(DiffusionField& field, const DiffusionField* const rates[2],
                                              bool directed, const volatile int32_t& cancel,
                                              share_ns::ProgressBar* progress, bool& done) {
  using Token = DiffusionField::LockToken;
  const int64_t perCell = directed ? 2 : 1;
  float* u = nullptr;
  const float* p[2] = {nullptr, nullptr};
  int64_t first = 0, end = 0;
  Token tokens[3] = {0, 0, 0};
  const auto release = [&]() {
    if (tokens[0] != 0) field.ReleaseLock(tokens[0]);
    for (int d = 0; d < 2; ++d) {
      if (tokens[d + 1] != 0) rates[d]->ReleaseLock(tokens[d + 1]);
    }
  };
  tokens[0] = field.QueryPointer(u, first, end, 0);
  bool whole = u != nullptr && first == 0 && end >= indexCount_;
  for (int d = 0; d < 2 && whole; ++d) {
    tokens[d + 1] = rates[d]->QueryPointer(p[d], first, end, 0);
    whole = p[d] != nullptr && first == 0 && end >= perCell * indexCount_;
  }
  if (!whole) {
    release();
    return false;
  }
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  bar.SetTotal(std::max<int64_t>(1, 2 * int64_t{steps_}));
  scratch_.resize(static_cast<size_t>(std::max(window_.hi[0] - window_.lo[0], window_.hi[1] - window_.lo[1])));
  CellBox active = inner_;
  CellBox outer = outer_;
  int64_t passes = 0;
  done = true;
  for (int32_t iteration = 0; iteration < steps_ && done; ++iteration) {
    for (int d = 0; d < 2; ++d) {
      outer.lo[d] += 1;
      outer.hi[d] -= 1;
      active.lo[d] = std::max(active.lo[d] - 1, outer.lo[d]);
      active.hi[d] = std::min(active.hi[d] + 1, outer.hi[d]);
      if (IsFlagRaised(&cancel)) {
        done = false;
        break;
      }
      if (active.lo[0] < active.hi[0] && active.lo[1] < active.hi[1]) {
        if (directed) {
          PassRows<true>(u, p[d], active, d);
        } else {
          PassRows<false>(u, p[d], active, d);
        }
      }
      bar.SetStep(++passes);
    }
  }
  release();
  return true;
}

template <class Index>
bool SimulationWindow<Index>::SweepLines(DiffusionField& field, const DiffusionField* const rates[2], bool directed,
                                         const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                                         WorkerPool* pool) {
  SubProgressBar bar;
  bar.Attach(progress, -1.0f);
  bar.SetTotal(std::max<int64_t>(1, 2 * int64_t{steps_}));
  // Arrays shorter than the index space would be read past their end.
  const int64_t perCell = directed ? 2 : 1;
  if (field.size() < indexCount_ || rates[0] == nullptr || rates[1] == nullptr ||
      rates[0]->size() < perCell * indexCount_ || rates[1]->size() < perCell * indexCount_) {
    return false;
  }
  if constexpr (!kParallel) {
    bool done = false;
    if (SweepContiguous(field, rates, directed, cancel, progress, done)) return done;
  }
  sweep_.field = &field;
  CellBox active = inner_;
  CellBox outer = outer_;
  int64_t done = 0;
  for (int32_t iteration = 0; iteration < steps_; ++iteration) {
    for (int d = 0; d < 2; ++d) {
      outer.lo[d] += 1;
      outer.hi[d] -= 1;
      active.lo[d] = std::max(active.lo[d] - 1, outer.lo[d]);
      active.hi[d] = std::min(active.hi[d] + 1, outer.hi[d]);
      sweep_.axis = d;
      sweep_.rates = rates[d];
      sweep_.width = active.hi[d] - active.lo[d];
      if constexpr (kParallel) {
        sweep_.mask = static_cast<uint64_t>(index_.GetAxisMask(d));
      } else {
        int32_t cell[2] = {0, 0};
        const int64_t here = index_.CellToIndex(cell);
        cell[d] = 1;
        sweep_.stride = index_.CellToIndex(cell) - here;
      }
      bool passed = false;
      try {
        passed = Pass(active, directed, cancel, pool);
      } catch (...) {
        ResetFloatingPointUnit();  // a store that could not be read or written
      }
      if (!passed) return false;
      bar.SetStep(++done);
    }
  }
  return true;
}

template class SimulationWindow<LatticeIndex>;
template class SimulationWindow<WindowIndex>;

bool SimulateDiffusionProcess(const DiffusionArrays& arrays, const volatile int32_t& cancel,
                              share_ns::ProgressBar* progress, WorkerPool* pool) {
  SubProgressBar first;
  SubProgressBar second;
  first.Attach(progress, arrays.densityMode ? 0.0f : 0.5f);
  second.Attach(progress, -1.0f);
  GridWindow window;
  if (!window.Init(arrays.dataCellCount, arrays.iterations, arrays.iterations)) return false;
  const bool directed = !arrays.symmetricRates;
  if (!arrays.densityMode) {
    if (IsFlagRaised(&cancel) || arrays.valueGrid == nullptr) return false;
    if (!window.SweepLines(*arrays.valueGrid, arrays.rates, directed, cancel, &first, pool)) return false;
  }
  if (IsFlagRaised(&cancel) || arrays.weightGrid == nullptr) return false;
  return window.SweepLines(*arrays.weightGrid, arrays.rates, directed, cancel, &second, pool);
}

}  // namespace qe_ns
