#include "storage/process_records.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "qeengine/mersenne_twister.h"
#include "runtime/floating_point_reset.h"

namespace qe_ns {

bool BuildProcessRecords(uint32_t k, int64_t* out, int64_t n) { return BuildProcessRecords(k, out, n, nullptr); }

bool RefreshProcessRecords(int64_t n, uint32_t limit, int64_t& key, uint32_t& count, std::vector<int64_t>& records) {
  if (key == n) return true;
  key = -1;
  count = static_cast<uint32_t>(std::min<int64_t>(limit, std::max<int64_t>(n, 0)));
  try {
    records.assign(count, -1);
  } catch (...) {
    ResetFloatingPointUnit();
    count = 0;
    return false;
  }
  if (!BuildProcessRecords(count, records.data(), n)) return false;
  key = n;
  return true;
}

bool BuildProcessRecords(uint32_t k, int64_t* out, int64_t n, ProcessRecordCost* cost) {
  if (cost != nullptr) *cost = ProcessRecordCost{};
  if (k == 0) return true;
  if (out == nullptr || static_cast<int64_t>(k) > n) return false;

  try {
    qe_dependency::rnd_MersenneTwister generator(kProcessRecordSeed);
    if (!generator.IsValid()) throw std::bad_alloc();

    // The implicit binary tree over [0, n): node v with range [lo, hi) splits
    // at lo + (size + 1) / 2 (the left child takes the odd element) into the
    // children 2v + 1 and 2v + 2. The map holds the indices not yet drawn
    // below a node; an absent node still has its whole range.
    std::unordered_map<uint64_t, int64_t> remaining;
    auto count_of = [&remaining](uint64_t node, int64_t size) {
      const auto it = remaining.find(node);
      return it == remaining.end() ? size : it->second;
    };
    uint64_t outputs = 0;

    for (uint32_t i = 0; i < k; ++i) {
      uint64_t node = 0;
      int64_t lo = 0;
      int64_t hi = n;
      for (;;) {
        --remaining.try_emplace(node, hi - lo).first->second;
        if (hi == lo + 1) {
          out[i] = lo;
          break;
        }
        const int64_t mid = lo + (hi - lo + 1) / 2;
        const int64_t left = count_of(2 * node + 1, mid - lo);
        const int64_t right = count_of(2 * node + 2, hi - mid);
        const double r = generator.Uniform01() * (static_cast<double>(left) + static_cast<double>(right));
        ++outputs;
        // An exhausted child has count 0 and is never chosen.
        if (static_cast<double>(left) >= r) {
          node = 2 * node + 1;
          hi = mid;
        } else {
          node = 2 * node + 2;
          lo = mid;
        }
      }
    }
    std::sort(out, out + k);
    if (cost != nullptr) *cost = ProcessRecordCost{outputs, remaining.size()};
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

}  // namespace qe_ns
