// Draws variates from a density on [A, B] given as two callbacks: the density
// itself and its integral over an interval.
//
// Init tabulates the cumulative mass over n equal cells and reseeds the
// borrowed generator with a fixed seed, so every initialised sampler draws
// the same sequence. Draw picks a cell by its mass, a uniform candidate in
// it, and accepts the candidate when the density there exceeds a uniform
// fraction of the cell's mass.
//
// The sampler owns its table and borrows the generator, which must outlive
// it; a copy duplicates the table and draws from the same generator until
// SetEngine gives it another. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>

namespace qe_dependency {
class rnd_MersenneTwister;
}  // namespace qe_dependency

namespace qe_ns {

class RejectionSampler {
 public:
  using Density = double (*)(double x, void* context);
  // The mass of the density between x0 and x1.
  using Integral = double (*)(double x0, double x1, void* context);

  static constexpr int32_t kDefaultCells = 1024;
  // Every Init restarts the generator here.
  static constexpr unsigned kSeed = 3101262735u;  // 0xB8D9838F
  // Candidates tried by one Draw before it gives up with NaN.
  static constexpr int64_t kDefaultAttemptLimit = int64_t{1} << 24;

  explicit RejectionSampler(qe_dependency::rnd_MersenneTwister* engine, int32_t cells = kDefaultCells);
  RejectionSampler(const RejectionSampler& other);
  RejectionSampler& operator=(const RejectionSampler& other);
  ~RejectionSampler();

  void SetEngine(qe_dependency::rnd_MersenneTwister* engine) { engine_ = engine; }
  void SetAttemptLimit(int64_t limit) { attempt_limit_ = limit; }

  // Tabulates the density on [a, b] (the integral is called once per cell,
  // on consecutive cells from a to b) and reseeds the generator. False, and
  // the sampler not ready, when there are no cells, the generator is missing
  // or holds no state, the table cannot be allocated, or the masses are not
  // finite or do not add up to a positive total.
  bool Init(Density density, Integral integral, void* context, double a, double b);

  // The next variate; NaN when the sampler is not ready or no candidate was
  // accepted within the attempt limit.
  double Draw();

  bool Ready() const { return cumulative_ != nullptr; }
  int32_t Cells() const { return cells_; }

 private:
  int32_t cells_;
  Density density_ = nullptr;
  double a_ = 0.0;
  double b_ = 0.0;
  void* context_ = nullptr;
  // cells_ + 1 running masses from 0; null until a successful Init.
  std::unique_ptr<double[]> cumulative_;
  qe_dependency::rnd_MersenneTwister* engine_;
  int64_t attempt_limit_ = kDefaultAttemptLimit;
};

}  // namespace qe_ns
