// The scratch stores of one planar division, reused by every split of it.
//
// Each slot holds at most one in-memory paged array and one store on a new
// temporary file of its element type; Acquire hands back the one that fits
// n elements (in memory below 32 MiB, else the file) resized to n, or null
// when it cannot be made (every exception is caught). The set is created
// before a division and destroyed right after it, deleting the temporary
// files. One thread uses it.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "qeengine/file_storage2.h"
#include "storage/page_based_array.h"

namespace qe_ns {

// One id of a two-way trial in rotated coordinates. The value and field 2,
// which only break ties in u, are read from the points when needed, so that
// the selection moves 24 bytes per element.
struct SplitTrialEntry {
  int64_t id;
  double u;
  double v;
};
static_assert(sizeof(SplitTrialEntry) == 24);

struct SplitAngleEntry {
  double angle;
  int64_t id;
};
static_assert(sizeof(SplitAngleEntry) == 16);

// Running sums over the angular order of a three-way split.
struct SplitArcSums {
  double dx;
  double dy;
  double dx2;
  double dy2;
};
static_assert(sizeof(SplitArcSums) == 32);

// The u orders (x cos - y sin, exactly as a trial computes it) of the 18
// fine directions of a list range [first, last): for each direction in
// turn the range's list positions by ascending u, ties in any order. A fine
// split bounds its trials from them and hands its parts their orders by
// filtering, so that no direction is ordered again.
struct RangeOrders {
  int64_t first;
  int64_t last;
  size_t size;
  std::unique_ptr<int32_t[]> entries;  // left uninitialised until filled
};

struct SplitOrders {
  // Whether the parts of the coming split are split finely again.
  bool keep = false;
  // The orders made for ranges still to be split (a stack: the division
  // goes depth first).
  std::vector<RangeOrders> ranges;
  // Record id -> position in the list of the range being split.
  std::vector<int32_t> positions;
};

inline constexpr uint64_t kScratchMemoryLimit = 33554432;  // 32 MiB

template <class E, uint32_t kPage>
class ScratchSlot {
 public:
  share_ns::AbstractStorage<E, int64_t>* Acquire(int64_t n) {
    try {
      if (n < 0) return nullptr;
      const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(E);
      if (bytes < kScratchMemoryLimit) {
        if (!memory_) memory_ = std::make_unique<page_based_array<E, kPage - 1>>();
        memory_->resize(n);
        return memory_.get();
      }
      if (!file_) {
        auto file = std::make_unique<share_ns::FileStorage2<E>>();
        if (!file->InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return nullptr;
        file_ = std::move(file);
      }
      file_->resize(n);
      return file_.get();
    } catch (...) {
      return nullptr;
    }
  }

  bool UsesFile() const { return file_ != nullptr; }

 private:
  std::unique_ptr<page_based_array<E, kPage - 1>> memory_;
  std::unique_ptr<share_ns::FileStorage2<E>> file_;
};

// A page that holds every in-memory range of E in one window, so that the
// selections and sorts of a split run over one plain array. Pages are
// allocated zero-filled, so memory is only committed as far as it is used.
template <class E>
inline constexpr uint32_t kOneWindowPage = std::bit_ceil(static_cast<uint32_t>(kScratchMemoryLimit / sizeof(E)));

struct SplitScratch {
  ScratchSlot<SplitTrialEntry, kOneWindowPage<SplitTrialEntry>> trial[2];
  // The range's points in list order (u, v holding x, y), read once per
  // split so that every direction reads them in sequence (the robust centre
  // keeps x and y relative to the centroid there).
  ScratchSlot<SplitTrialEntry, kOneWindowPage<SplitTrialEntry>> source;
  ScratchSlot<double, kOneWindowPage<double>> projections;
  // The keys of the trials' bounds (see subregion_trial_bounds.h).
  ScratchSlot<double, kOneWindowPage<double>> keys;
  ScratchSlot<SplitAngleEntry, kOneWindowPage<SplitAngleEntry>> angles;
  ScratchSlot<SplitArcSums, kOneWindowPage<SplitArcSums>> sums;
  SplitOrders orders;
};

}  // namespace qe_ns
