/*
 * Draws uniform, exponential and normal numbers from one std::mt19937 kept in a heap-allocated
 * State. Both constructors obtain it through State::Create; if that fails the object still exists
 * with a null state_, and its draws give 0 or NaN. The scaled integer, exponential and normal
 * draws are built on Uniform01, so they all consume the same engine sequence and the order of
 * calls decides the values.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numbers>
#include <random>

#include "platform/clock.h"
#include "qeengine/mersenne_twister.h"
#include "runtime/mersenne_twister_testing.h"

namespace qe_dependency {
namespace {

constexpr unsigned kDefaultSeed = 5489u;
constexpr double kTwoPowMinus32 = 1.0 / 4294967296.0;

thread_local bool fail_next_state = false;

// Seed 0 means the current time, so a sequence can be repeated only from a non-zero seed.
unsigned EffectiveSeed(unsigned seed) {
  return seed != 0 ? seed : static_cast<unsigned>(qe_platform::CurrentTime64());
}

}  // namespace

struct rnd_MersenneTwister::State {
  explicit State(unsigned seed) : engine(seed) {}
  std::mt19937 engine;
  bool normal_pending = false;
  double cached_normal = std::numeric_limits<double>::quiet_NaN();

  static State* Create(unsigned seed) {
    // One-shot and per thread: the flag is cleared as it is used, so the construction after the
    // failed one allocates normally.
    if (fail_next_state) {
      fail_next_state = false;
      return nullptr;
    }
    return new (std::nothrow) State(EffectiveSeed(seed));
  }
};

rnd_MersenneTwister::rnd_MersenneTwister() : state_(State::Create(kDefaultSeed)) {}

rnd_MersenneTwister::rnd_MersenneTwister(unsigned seed) : state_(State::Create(seed)) {}

rnd_MersenneTwister::~rnd_MersenneTwister() { delete state_; }

void rnd_MersenneTwister::new_seed(unsigned seed) {
  if (state_ != nullptr) state_->engine.seed(EffectiveSeed(seed));
}

unsigned rnd_MersenneTwister::Random() {
  return state_ != nullptr ? static_cast<unsigned>(state_->engine()) : 0u;
}

unsigned rnd_MersenneTwister::Random(unsigned n) {
  if (state_ == nullptr) return 0u;
  // For n = 10 an engine word of 2^31 gives 5.000000001, cut to 5.
  const unsigned r = static_cast<unsigned>(Uniform01() * static_cast<double>(n));
  // n - 1 wraps to the largest value for n = 0, where r is 0 anyway.
  return r < n - 1u ? r : n - 1u;
}

double rnd_MersenneTwister::Uniform01() {
  if (state_ == nullptr) return std::numeric_limits<double>::quiet_NaN();
  // The added half keeps the result strictly inside (0, 1): word 0 gives 2^-33 and the largest
  // word 1 - 2^-33, so the logarithms in Exponential and Normal stay finite.
  return (static_cast<double>(state_->engine()) + 0.5) * kTwoPowMinus32;
}

double rnd_MersenneTwister::Exponential() { return -std::log(Uniform01()); }

double rnd_MersenneTwister::Normal() {
  if (state_ == nullptr) return std::numeric_limits<double>::quiet_NaN();
  // Box-Muller yields values in pairs: one call draws two uniforms, returns the sine value and
  // keeps the cosine value; the next returns the kept one without advancing the engine.
  state_->normal_pending = !state_->normal_pending;
  if (!state_->normal_pending) return state_->cached_normal;
  const double u1 = Uniform01();
  const double u2 = Uniform01();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  state_->cached_normal = radius * std::cos(angle);
  return radius * std::sin(angle);
}

}  // namespace qe_dependency

namespace qe_ns {

void FailNextMersenneTwisterStateForTesting() { qe_dependency::fail_next_state = true; }

}  // namespace qe_ns
