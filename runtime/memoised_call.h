// The memoised-method pattern of the models (their methods whose names end in
// Cache), and the operations that use it with their tags, version bytes and
// keep counts.
//
// RunMemoised builds a StatusCacheQuery on the model's cache array: the key
// keeper gets the operation tag with its zero and the version byte, the output
// keeper the result code (int32) first; describe(query) appends further key
// values, the model's state to the input keeper and the result values to the
// output keeper. A found result returns its restored code. Otherwise
// compute() runs (without any cache lock, holding only the key lock); codes 2
// and 25 are returned without storing; for any other non-zero code
// on_failure() runs first (it sets the double results to NaN) and the code is
// stored with the results. Failures of the cache itself, and exceptions while
// the query is built, give 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "qeengine/cache_array.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/status_cache_query.h"

namespace qe_ns {

struct MemoisedOperation {
  const char* tag;      // appended with its terminating zero
  uint8_t version;      // the byte after the tag
  uint32_t keep_count;  // results GlobalCacheArray keeps per operation
};

// Tag length with its zero, as a check on the tables below.
constexpr uint32_t MemoisedTagBytes(const MemoisedOperation& operation) {
  return static_cast<uint32_t>(std::string_view(operation.tag).size() + 1);
}

inline constexpr MemoisedOperation kGpi2CalculateCVAll{"GPI2 | CalculateCVAll", 1, 8};
inline constexpr MemoisedOperation kGpi2CalculateError{"GPI2 | CalculateError", 1, 8};
inline constexpr MemoisedOperation kLpi2CalculateError{"LPI2 | CalculateError", 5, 4};
inline constexpr MemoisedOperation kLpi2CalculateCV{"LPI2 | CalculateCV", 4, 4};
inline constexpr MemoisedOperation kGwr2CalculateCVAll{"GWR2 | CalculateCVAll", 3, 4};
inline constexpr MemoisedOperation kGwr2CalculateCVFixed{"GWR2 | CalculateCVFixed", 3, 4};
// Followed in the key by one byte (an argument of the call).
inline constexpr MemoisedOperation kGwr2CalculateError{"GWR2 | CalculateError", 3, 4};
// Followed by a 16-byte digest, an int32 and a byte.
inline constexpr MemoisedOperation kGwr2OptimizeParameter{"GWR2OptimizeParameter", 6, 4};
// Followed by a 16-byte digest, an int32 and a double.
inline constexpr MemoisedOperation kGwr2OptimizeConditionNumber{"GWR2OptimizeConditionNumber", 3, 4};

static_assert(MemoisedTagBytes(kGpi2CalculateCVAll) == 22 && MemoisedTagBytes(kGpi2CalculateError) == 22 &&
              MemoisedTagBytes(kLpi2CalculateError) == 22 && MemoisedTagBytes(kLpi2CalculateCV) == 19 &&
              MemoisedTagBytes(kGwr2CalculateCVAll) == 22 && MemoisedTagBytes(kGwr2CalculateCVFixed) == 24 &&
              MemoisedTagBytes(kGwr2CalculateError) == 22 && MemoisedTagBytes(kGwr2OptimizeParameter) == 22 &&
              MemoisedTagBytes(kGwr2OptimizeConditionNumber) == 28);

// Starts a query for the operation: tag and version in the key keeper.
inline void AddMemoisedOperation(StatusCacheQuery& query, const MemoisedOperation& operation) {
  query.Key().AddTag(operation.tag);
  query.Key().AddByte(operation.version);
}

template <class Describe, class Compute, class OnFailure>
int RunMemoised(gs_ns::CacheArray* cache_array, const MemoisedOperation& operation, int32_t& code,
                Describe&& describe, Compute&& compute, OnFailure&& on_failure) {
  std::optional<StatusCacheQuery> query;
  try {
    query.emplace(cache_array, operation.keep_count);
    AddMemoisedOperation(*query, operation);
    query->Output().AddInt32Ref(&code);
    describe(*query);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // Released before the query goes (it holds the entry).
  StatusCacheKeyLock guard;
  if (!query->Lookup(guard)) return kNotEnoughMemory;
  if (query->Found()) return code;
  code = static_cast<int32_t>(compute());
  if (code == kNotEnoughMemory || code == kCancelled) return code;
  if (code != kSuccess) on_failure();
  if (!query->Store()) return kNotEnoughMemory;
  return code;
}

}  // namespace qe_ns
