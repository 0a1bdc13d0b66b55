#include "qeengine/in_w_approximator.h"

#include <limits>
#include <memory>
#include <new>

#include "framework/samples_cache.h"
#include "qeengine/error_messages.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

using qe_ns::SamplesCacheEntry;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

InWApproximator::InWApproximator(const InWApproximator& /*other*/) {}

InWApproximator& InWApproximator::operator=(const InWApproximator& /*other*/) { return *this; }

InWApproximator::~InWApproximator() {
  // Dropping the last reference frees the entry and deletes its payload.
  delete samplesCacheHandle;
}

int InWApproximator::GetErrorString(int code, wchar_t* buffer, int length) {
  return FillGSErrorString(code, buffer, length);
}

bool InWApproximator::GetBlockAbility() const { return true; }

uint32_t InWApproximator::GetMaxThreads() const { return 0; }

bool InWApproximator::IsNeighborWeightsStatusFaster() const { return GetMaxThreads() != 0; }

sb_ns::BaseClassStatus* InWApproximator::CreateNeighborWeightsStatus() const { return nullptr; }

double InWApproximator::InBlockFunc(sb_ns::BaseClassStatus* status, const double* origin, const double* step,
                                    const int* count, int& err, bool flag) {
  double sum = 0.0;
  double x = origin[0];
  // x outer, y inner, summed in that order.
  for (int i = 0; i < count[0]; ++i) {
    double y = origin[1];
    for (int j = 0; j < count[1]; ++j) {
      const double point[2] = {x, y};
      const double v = InPointFunc(status, point, err, flag);
      if (err != 0) return v;
      sum += v;
      y += step[1];
    }
    x += step[0];
  }
  // The product as an int, as the callers have always had it; an empty
  // lattice gives 0 / 0.
  return sum / static_cast<double>(count[0] * count[1]);
}

bool InWApproximator::CalculateNeighboursWeights(sb_ns::BaseClassStatus* /*status*/, bool /*flag*/) { return true; }

int32_t InWApproximator::SetNeighboursAtStart(sb_ns::BaseClassStatus* /*status*/, int /*argument*/) { return 0; }

double InWApproximator::NextNeighbourWeight(sb_ns::BaseClassStatus* /*status*/, double* weight, int64_t* record,
                                            int32_t* sourceId) {
  if (weight != nullptr) *weight = kNaN;
  if (record != nullptr) *record = -1;
  if (sourceId != nullptr) *sourceId = -1;
  return kNaN;
}

int InWApproximator::GetResultTypeOrder() const { return -1; }

unsigned InWApproximator::GetnNeighborFinders() const { return 1; }

NeighbourFinderParam* InWApproximator::GetNeighborFinder(int /*index*/) { return nullptr; }

const NeighbourFinderParam* InWApproximator::GetNeighborFinder(int /*index*/) const { return nullptr; }

bool InWApproximator::IsSpheroidNeighborhood(double& /*p0*/, double& /*p1*/, double& /*p2*/,
                                             double& /*p3*/) const {
  return false;
}

bool InWApproximator::IsSpheroidNeighborhood() const { return false; }

int InWApproximator::FillSamplesCache(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  unsigned char digest[16];
  if (int code = getCurState(digest)) return code;
  try {
    if (samplesCacheHandle == nullptr) {
      samplesCacheHandle = new (std::nothrow) SamplesCacheHandle;
      if (samplesCacheHandle == nullptr) return qe_ns::kNotEnoughMemory;
    }
    std::vector<uint8_t> key;
    if (int code = qe_ns::BuildSamplesCacheKey(digest, n, key)) return code;

    // The lookup's own reference; dropped on every path when it goes.
    share_ns::GlobalStatusCacheBase::Pointer<SamplesCacheEntry, 1> lookup;
    lookup.NewEntry(key.data(), static_cast<uint32_t>(key.size()));
    qe_ns::StatusCacheKeyLock guard;
    if (!qe_ns::GlobalStatusCache::Instance().FindOrInsert(lookup, guard)) return qe_ns::kNotEnoughMemory;

    // Found, or filled by another thread while this one waited for the key.
    std::shared_ptr<SamplesCacheEntry> payload = lookup.Share();
    if (payload == nullptr) {
      payload = std::make_shared<SamplesCacheEntry>();
      payload->code = FillSamples(payload->samples, n, cancel);
      if (payload->code == qe_ns::kNotEnoughMemory || payload->code == qe_ns::kCancelled) {
        return payload->code;  // nothing stored: the next call computes again
      }
      if (payload->code != 0) payload->samples.clear();
      lookup.SetValue(payload);
    }
    guard.Release();

    // The object's reference moves to this entry; the one it held before is
    // dropped (its payload goes with its last reference).
    samplesCacheHandle->entry = lookup;
    samples = payload->samples;
    return payload->code;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
}
