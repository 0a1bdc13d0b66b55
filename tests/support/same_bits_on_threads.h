// Runs a computation once on this thread and then on several threads at once,
// and expects every thread to produce the serial run's values bit for bit:
// results must not depend on which thread computes them or on what the other
// threads do meanwhile.
#pragma once

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qe_test {

// run(std::vector<double>* out) appends its results to *out.
template <class Run>
void ExpectThreadsRepeatSerialBits(const Run& run, int threadCount = 4) {
  std::vector<double> serial;
  run(&serial);
  std::vector<std::vector<double>> results(static_cast<size_t>(threadCount));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back(run, &r);
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), serial.size());
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(std::memcmp(&r[k], &serial[k], sizeof(double)), 0) << k;
  }
}

}  // namespace qe_test
