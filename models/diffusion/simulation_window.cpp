#include "models/diffusion/simulation_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "runtime/floating_point_reset.h"

#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {
namespace {

// A line task takes its runs from the pass it shares: it needs no payload.
struct LineRun {};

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
  const int64_t base = IndexOf(window_.lo[0], window_.lo[1]);
  try {
    for (int d = 0; d < 2; ++d) {
      axisTerm_[d].resize(static_cast<size_t>(window_.hi[d] - window_.lo[d]));
      int32_t cell[2] = {window_.lo[0], window_.lo[1]};
      for (int64_t& term : axisTerm_[d]) {
        term = index_.CellToIndex(cell) - base;
        ++cell[d];
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Offsets o along x give o's bits 0 and 1 at index bits 0 and 2, along y
  // at bits 1 and 3, and whole blocks of four from a multiple of 16.
  blocks_ = true;
  for (int d = 0; d < 2 && blocks_; ++d) {
    const int64_t low[2][4] = {{0, 1, 4, 5}, {0, 2, 8, 10}};
    const std::vector<int64_t>& term = axisTerm_[d];
    for (size_t o = 0; o < term.size() && blocks_; ++o) {
      const int64_t block = term[o & ~size_t{3}];
      blocks_ = block % 16 == 0 && term[o] == block + low[d][o & 3];
    }
  }
  return true;
}

// A few windows of one store held at once, so that the lines of a run, which
// come back to the windows the line before crossed, find them held. The
// window of the last lookup is never the one given back for a new one: the
// cell a line writes next lies in it.
template <class Index>
class SimulationWindow<Index>::HeldWindows {
 public:
  struct Held {
    int64_t first = 0;
    int64_t end = 0;
    float* memory = nullptr;
    DiffusionField::LockToken token = 0;
    uint64_t used = 0;
  };

  explicit HeldWindows(const DiffusionField* store) : store_(const_cast<DiffusionField*>(store)) {}
  HeldWindows(const HeldWindows&) = delete;
  HeldWindows& operator=(const HeldWindows&) = delete;
  ~HeldWindows() {
    for (Held& h : held_) {
      if (h.token != 0) store_->ReleaseLock(h.token);
    }
  }

  // The element at position (may throw the integer 1, as the store does).
  float* At(int64_t position) {
    for (Held& h : held_) {
      if (position >= h.first && position < h.end) {
        h.used = ++clock_;
        last_ = &h;
        return h.memory + (position - h.first);
      }
    }
    return Fetch(position);
  }
  // The window of the last lookup.
  const Held& Last() const { return *last_; }

 private:
  static constexpr int kHeld = 4;

  [[gnu::noinline]] float* Fetch(int64_t position) {
    Held* victim = &held_[0];
    for (Held& h : held_) {
      if (h.used < victim->used) victim = &h;
    }
    if (victim->token != 0) store_->ReleaseLock(victim->token);
    *victim = Held{};
    float* memory = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    victim->token = store_->QueryPointer(memory, first, end, position);
    // A window may reach past the elements held, into bytes not mapped yet.
    const int64_t size = store_->size();
    victim->first = first;
    victim->end = std::max(std::min(end, size), position + 1);
    victim->memory = memory;
    victim->used = ++clock_;
    last_ = victim;
    return memory + (position - first);
  }

  DiffusionField* store_;
  Held held_[kHeld];
  Held* last_ = &held_[0];
  uint64_t clock_ = 0;
};

namespace {

// One explicit step of a cell, in single precision, left to right: keep,
// plus from behind, plus from ahead (the symmetric form is the directed one
// with p0 = p1).
inline float Step(float uPrev, float uCur, float uNext, float p0Prev, float p1Prev, float p0Cur, float p1Cur) {
  return (1.0f - (p1Cur + p0Prev)) * uCur + p1Prev * uPrev + p0Cur * uNext;
}

// Four cells of a block: two along the axis in each of two lines.
using Quad = float __attribute__((vector_size(16)));

Quad LoadQuad(const float* at) {
  Quad q;
  std::memcpy(&q, at, sizeof q);
  return q;
}

void StoreQuad(float* at, Quad q) { std::memcpy(at, &q, sizeof q); }

// The quad half a step from a towards b (a and b neighbours along the axis):
// of a quad, the values ahead from it and the next one, or behind from the
// one before and it. Along x the lanes are (x, y), (x + 1, y), (x, y + 1),
// (x + 1, y + 1); along y the same cells, so the step is two lanes.
template <int axis>
Quad Shifted(Quad a, Quad b) {
  if constexpr (axis == 0) {
    return __builtin_shufflevector(a, b, 1, 4, 3, 6);
  } else {
    return __builtin_shufflevector(a, b, 2, 3, 4, 5);
  }
}

// How far ahead along the axis a band asks for its blocks (offsets).
constexpr int32_t kAhead = 16;

// Asks for the cache lines of count elements from memory + offset, which
// may lie outside the held window: a prefetch never faults, and the address
// is only computed, never read through.
void Prefetch(const float* memory, int64_t offset, int64_t count) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(memory) + static_cast<uintptr_t>(offset) * sizeof(float);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + static_cast<uintptr_t>(count - 1) * sizeof(float)));
}

}  // namespace

template <class Index>
template <bool directed>
int32_t SimulationWindow<Index>::UpdateLine(int64_t start) {
  HeldWindows u(sweep_.field);
  HeldWindows p(sweep_.rates);
  Line<directed>(u, p, start);
  return 0;
}

template <class Index>
template <bool directed>
void SimulationWindow<Index>::Line(HeldWindows& u, HeldWindows& p, int64_t start) {
  // The rates of a cell i: p0 at k i (the step back from the next cell) and
  // p1 at k i + 1 (the step to it); one rate for both when symmetric.
  constexpr int64_t k = directed ? 2 : 1;
  const int64_t* term = axisTerm_[sweep_.axis].data() + sweep_.firstOffset;
  const int64_t fixed = start - term[0];
  const int32_t width = sweep_.width;
  // Every right-hand value is the one before this step: the cell written
  // last is carried in uPrev, read before it was overwritten.
  const int64_t prev = fixed + term[-1];
  float uPrev = *u.At(prev);
  float p0Prev = *p.At(k * prev);
  float p1Prev = directed ? *p.At(k * prev + 1) : p0Prev;
  float* cur = u.At(start);
  float uCur = *cur;
  int32_t j = 0;
  while (j < width) {
    // One cell through the lookups, which fetch the windows it needs...
    const int64_t here = fixed + term[j];
    float* next = u.At(fixed + term[j + 1]);
    const float uNext = *next;
    const float p0Cur = *p.At(k * here);
    const float p1Cur = directed ? *p.At(k * here + 1) : p0Cur;
    *cur = Step(uPrev, uCur, uNext, p0Prev, p1Prev, p0Cur, p1Cur);
    uPrev = uCur;
    uCur = uNext;
    p0Prev = p0Cur;
    p1Prev = p1Cur;
    cur = next;
    ++j;
    // ...then the cells whose reads those windows hold, without lookups:
    // indices grow along a line, so only the ends need testing.
    const typename HeldWindows::Held& uw = u.Last();
    const typename HeldWindows::Held& pw = p.Last();
    float* const um = uw.memory;
    const float* const pm = pw.memory;
    const int64_t uOffset = fixed - uw.first;
    const int64_t uLimit = uw.end - fixed;
    const int64_t pOffset = k * fixed - pw.first;
    const int64_t pLimit = pw.end - k * fixed - (k - 1);
    while (j < width) {
      const int64_t tNext = term[j + 1];
      const int64_t tHere = k * term[j];
      if (tNext >= uLimit || tHere >= pLimit) break;
      const float uAhead = um[tNext + uOffset];
      const float p0 = pm[tHere + pOffset];
      const float p1 = directed ? pm[tHere + pOffset + 1] : p0;
      *cur = Step(uPrev, uCur, uAhead, p0Prev, p1Prev, p0, p1);
      uPrev = uCur;
      uCur = uAhead;
      p0Prev = p0;
      p1Prev = p1;
      cur = um + (tNext + uOffset);
      ++j;
    }
  }
}

template <class Index>
template <bool directed, int axis>
void SimulationWindow<Index>::Band(HeldWindows& u, HeldWindows& p, int64_t across) {
  constexpr int64_t k = directed ? 2 : 1;
  // The band's second pair of lines: x rows 2 and 3, y columns 2 and 3.
  constexpr int64_t second = axis == 0 ? 8 : 4;
  const int64_t* term = axisTerm_[axis].data();
  const int32_t lo = sweep_.firstOffset;
  const int32_t hi = lo + sweep_.width;
  // Quads by their first offset along the axis (even).
  const int32_t first = lo & ~1;
  const int32_t last = (hi - 1) & ~1;
  const int64_t uSize = sweep_.field->size();
  const int64_t pSize = sweep_.rates->size();
  const auto along = [](int lane) { return axis == 0 ? (lane & 1) : (lane >> 1); };
  // The careful forms, through the lookups, one lane at a time: lanes past
  // the stores' ends (no cells of the window) read 0, and only the lanes of
  // the active box are written.
  const auto loadU = [&](int32_t c, int h) {
    Quad q = {0.0f, 0.0f, 0.0f, 0.0f};
    const int64_t at = term[c] + across + h * second;
    for (int l = 0; l < 4; ++l) {
      if (at + l < uSize) q[l] = *u.At(at + l);
    }
    return q;
  };
  const auto loadP = [&](int32_t c, int h, Quad& p0, Quad& p1) {
    const int64_t at = k * (term[c] + across + h * second);
    float v[2 * k * 2] = {};
    for (int l = 0; l < 4 * k; ++l) {
      if (at + l < pSize) v[l] = *p.At(at + l);
    }
    if constexpr (directed) {
      p0 = Quad{v[0], v[2], v[4], v[6]};
      p1 = Quad{v[1], v[3], v[5], v[7]};
    } else {
      p0 = p1 = Quad{v[0], v[1], v[2], v[3]};
    }
  };
  const auto storeU = [&](int32_t c, int h, Quad q) {
    const int64_t at = term[c] + across + h * second;
    for (int l = 0; l < 4; ++l) {
      if (c + along(l) >= lo && c + along(l) < hi) *u.At(at + l) = q[l];
    }
  };
  // Every right-hand value is the one before this step: carried are the
  // current quads, the values behind their lanes (the values ahead of the
  // quads before, so each pair is shifted once) and the rates of the quads
  // before.
  Quad uBack[2], uCur[2], p0Before[2], p1Before[2];
  for (int h = 0; h < 2; ++h) {
    uCur[h] = loadU(first, h);
    if (lo == first) {
      uBack[h] = Shifted<axis>(loadU(first - 2, h), uCur[h]);
      loadP(first - 2, h, p0Before[h], p1Before[h]);
    } else {
      // The lane behind is the quad's own; the other lanes stay as they are.
      uBack[h] = Shifted<axis>(uCur[h], uCur[h]);
      loadP(first, h, p0Before[h], p1Before[h]);
    }
  }
  const Quad one = {1.0f, 1.0f, 1.0f, 1.0f};
  // The new values of the current quad h, each lane as Step computes it;
  // the quad then moves ahead.
  const auto step = [&](int h, Quad uNext, Quad p0, Quad p1) {
    const Quad uAhead = Shifted<axis>(uCur[h], uNext);
    const Quad p0Back = Shifted<axis>(p0Before[h], p0);
    const Quad p1Back = directed ? Shifted<axis>(p1Before[h], p1) : p0Back;
    const Quad next = (one - (p1 + p0Back)) * uCur[h] + p1Back * uBack[h] + p0 * uAhead;
    uBack[h] = uAhead;
    uCur[h] = uNext;
    p0Before[h] = p0;
    p1Before[h] = p1;
    return next;
  };
  for (int32_t c = first; c <= last;) {
    {
      // One quad pair through the lookups...
      Quad p0[2], p1[2], uAhead[2];
      for (int h = 0; h < 2; ++h) {
        uAhead[h] = c < last || last + 1 < hi ? loadU(c + 2, h) : uCur[h];
        loadP(c, h, p0[h], p1[h]);
      }
      for (int h = 0; h < 2; ++h) storeU(c, h, step(h, uAhead[h], p0[h], p1[h]));
      c += 2;
    }
    // ...then, short of the last quad, the pairs whose reads and writes the
    // last windows hold, whole, without lookups. Indices grow along the
    // axis: the lowest cell touched is tested once, the highest each step.
    const typename HeldWindows::Held& uw = u.Last();
    const typename HeldWindows::Held& pw = p.Last();
    if (c >= last || term[c] + across < uw.first || k * (term[c] + across) < pw.first) continue;
    float* const um = uw.memory;
    const float* const pm = pw.memory;
    const int64_t uOffset = across - uw.first;
    const int64_t uLimit = uw.end - across - second - 3;
    const int64_t pOffset = k * across - pw.first;
    const int64_t pLimit = pw.end - k * (across + second) - (4 * k - 1);
    while (c < last && term[c + 2] < uLimit && k * term[c] < pLimit) {
      // The blocks a few steps ahead: along a line they lie at irregular
      // distances, which the processor does not foresee.
      const int64_t ahead = term[std::min(c + kAhead, last)];
      Prefetch(um, ahead + uOffset, 16);
      Prefetch(pm, k * ahead + pOffset, 16 * k);
      for (int h = 0; h < 2; ++h) {
        const Quad uAhead = LoadQuad(um + (term[c + 2] + h * second + uOffset));
        const float* at = pm + (k * (term[c] + h * second) + pOffset);
        Quad p0, p1;
        if constexpr (directed) {
          const Quad a = LoadQuad(at);
          const Quad b = LoadQuad(at + 4);
          p0 = __builtin_shufflevector(a, b, 0, 2, 4, 6);
          p1 = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        } else {
          p0 = p1 = LoadQuad(at);
        }
        StoreQuad(um + (term[c] + h * second + uOffset), step(h, uAhead, p0, p1));
      }
      c += 2;
    }
  }
}

template <class Index>
bool SimulationWindow<Index>::Pass(const CellBox& active, bool directed, const volatile int32_t& cancel,
                                   WorkerPool* pool) {
  const int other = 1 - sweep_.axis;
  // Lines by their window offset on the other axis.
  const int32_t firstLine = active.lo[other] - window_.lo[other];
  const int32_t endLine = active.hi[other] - window_.lo[other];
  if (sweep_.width <= 0 || firstLine >= endLine) return true;
  const int64_t lineBase = axisTerm_[sweep_.axis][static_cast<size_t>(sweep_.firstOffset)];
  const std::vector<int64_t>& lineTerm = axisTerm_[other];
  const auto run = [&](HeldWindows& u, HeldWindows& p, int32_t from, int32_t to, const auto& stop) {
    for (int32_t line = from; line < to;) {
      if (stop()) return false;
      if (blocks_ && line % 4 == 0 && to - line >= 4) {
        const int64_t across = lineTerm[static_cast<size_t>(line)];
        if (directed) {
          sweep_.axis == 0 ? Band<true, 0>(u, p, across) : Band<true, 1>(u, p, across);
        } else {
          sweep_.axis == 0 ? Band<false, 0>(u, p, across) : Band<false, 1>(u, p, across);
        }
        line += 4;
        continue;
      }
      const int64_t start = lineBase + lineTerm[static_cast<size_t>(line)];
      if (directed) {
        Line<true>(u, p, start);
      } else {
        Line<false>(u, p, start);
      }
      ++line;
    }
    return true;
  };
  if constexpr (kParallel) {
    std::unique_ptr<ThreadTaskGroup<LineSlot>> group =
        pool != nullptr ? std::make_unique<ThreadTaskGroup<LineSlot>>(*pool) : std::make_unique<ThreadTaskGroup<LineSlot>>();
    if (group->ThreadCount() >= 2) {
      group->SetCancelFlag(&cancel);
      // Runs of lines, none below a minimum of cell updates, start at
      // multiples of their length, a multiple of 4 lines: the interleaved
      // index keeps 4 x 4 cells in one cache line, which two workers would
      // otherwise both write. One task per worker takes the next run until
      // none is left, so a worker that is held up (the machine is shared)
      // leaves its share to the others, and a pass wakes each worker once.
      const int64_t lines = int64_t{endLine} - firstLine;
      const int64_t workers = group->ThreadCount();
      const int64_t byWorkers = lines / (8 * workers);
      const int64_t byCells = kCellsPerTask / std::max<int32_t>(1, sweep_.width);
      const int64_t length = (std::max<int64_t>({1, byWorkers, byCells}) + 3) / 4 * 4;
      const int64_t base = firstLine / length;
      const int64_t runs = (endLine - 1) / length - base + 1;
      std::atomic<int64_t> next{0};
      const auto task = [&](LineSlot&, CancelPointer volatile& flag) -> int32_t {
        HeldWindows u(sweep_.field);
        HeldWindows p(sweep_.rates);
        for (int64_t r = next.fetch_add(1, std::memory_order_relaxed); r < runs;
             r = next.fetch_add(1, std::memory_order_relaxed)) {
          const auto from = static_cast<int32_t>(std::max<int64_t>(firstLine, (base + r) * length));
          const auto to = static_cast<int32_t>(std::min<int64_t>(endLine, (base + r + 1) * length));
          if (!run(u, p, from, to, [&]() { return IsCancelRaised(flag); })) return 25;
        }
        return 0;
      };
      // No further task once the runs are all taken: the pass would wait for
      // it to start, on a shared machine possibly long.
      for (int64_t t = 0; t < std::min(workers, runs) && next.load(std::memory_order_relaxed) < runs; ++t) {
        if (IsFlagRaised(&cancel) || group->Run(LineRun{}, task) != 0) {
          group->Wait();
          return false;
        }
      }
      return group->Wait() == 0;
    }
  }
  HeldWindows u(sweep_.field);
  HeldWindows p(sweep_.rates);
  return run(u, p, firstLine, endLine, [&]() { return IsFlagRaised(&cancel); });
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
      sweep_.firstOffset = active.lo[d] - window_.lo[d];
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
// The sweep runs lines and bands itself; the single line stays on offer.
template int32_t SimulationWindow<LatticeIndex>::UpdateLine<false>(int64_t);
template int32_t SimulationWindow<LatticeIndex>::UpdateLine<true>(int64_t);
template int32_t SimulationWindow<WindowIndex>::UpdateLine<false>(int64_t);
template int32_t SimulationWindow<WindowIndex>::UpdateLine<true>(int64_t);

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
