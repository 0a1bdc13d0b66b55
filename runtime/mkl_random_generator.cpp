/*
 * Owns one SFMT19937 stream of the platform layer and fills caller arrays with random bits,
 * uniform integers or standard normal values. The constructor opens the stream, each draw passes
 * it on with a fixed method, and the destructor deletes it. DrawResult reduces the stream's status
 * to success or one failure code.
 */
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "platform/clock.h"
#include "platform/random_streams.h"
#include "qeengine/mkl_random_generator.h"
#include "runtime/bad_allocation.h"
#include "runtime/result_codes.h"

// The host's unsigned and int are the streams' 32-bit words and integers.
static_assert(std::is_same_v<unsigned, uint32_t> && std::is_same_v<int, int32_t>);

namespace {

int DrawResult(int status) { return status == qe_platform::kStreamOk ? qe_ns::kSuccess : qe_ns::kRandomStreamFailed; }

}  // namespace

IntelMKLRandomGenerator::IntelMKLRandomGenerator(unsigned seed, int* error) : stream_(nullptr) {
  const uint32_t effective = seed != 0 ? seed : static_cast<uint32_t>(qe_platform::CurrentTime64());
  const int status = qe_platform::vslNewStream(&stream_, qe_platform::kBrngSfmt19937, effective);
  // *error is not written on success, so a caller that passes it must set it beforehand.
  if (status == qe_platform::kStreamOk) return;
  // When the failure is reported through error, construction still completes and the destructor
  // will run; the null tells it there is nothing to delete.
  stream_ = nullptr;
  const bool memory = status == qe_platform::kStreamMemoryFailure;
  if (error != nullptr) {
    *error = memory ? qe_ns::kNotEnoughMemory : qe_ns::kRandomStreamFailed;
    return;
  }
  // Without an error pointer the failure has to leave as an exception, with lack of memory kept
  // apart from other causes.
  if (memory) throw qe_ns::BadAllocation();
  throw std::invalid_argument("vslNewStream");
}

IntelMKLRandomGenerator::~IntelMKLRandomGenerator() {
  if (stream_ != nullptr) qe_platform::vslDeleteStream(&stream_);
}

int IntelMKLRandomGenerator::viRngUniformBits32(unsigned n, unsigned* out) {
  return DrawResult(qe_platform::viRngUniformBits32(qe_platform::kMethodUniformBitsStandard, stream_, n, out));
}

int IntelMKLRandomGenerator::viRngUniform(unsigned n, int* out, int a, int b) {
  return DrawResult(qe_platform::viRngUniform(qe_platform::kMethodUniformStandard, stream_, n, out, a, b));
}

int IntelMKLRandomGenerator::vsRngGaussian(unsigned n, float* out) {
  return DrawResult(qe_platform::vsRngGaussian(qe_platform::kMethodGaussianInverseCdf, stream_, n, out, 0.0f, 1.0f));
}

int IntelMKLRandomGenerator::vdRngGaussian(unsigned n, double* out) {
  return DrawResult(qe_platform::vdRngGaussian(qe_platform::kMethodGaussianInverseCdf, stream_, n, out, 0.0, 1.0));
}
