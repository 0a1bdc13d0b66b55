// A recording interpolator for the framework's drivers (block means, surface
// sampling, class breaks, the cross-validation table) and for later model
// tests that need "some model": every knob is a public member set before use.
//
// Predictions come from `surface` (x, y) -> value; a point listed in
// `point_codes` ends with that code instead, soft codes (6, 7, 202) becoming
// NaN with code 0 as the interface contract says. Calls are recorded (points,
// FillSamples calls, statuses made and destroyed) in a Record shared by the
// model and its copies, so that tests on copies and on many threads count
// them all. Recording is thread-safe; configure the model before sharing it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/cross_validation.h"
#include "qeengine/in_w_approximator.h"

namespace qe_test {

class RecordingModel : public InWApproximator, public CrossValidation {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::array<double, 2>> points;  // InPointFunc calls in order
    std::vector<const sb_ns::BaseClassStatus*> point_statuses;
    std::atomic<int> fill_samples_calls{0};
    std::atomic<int> statuses_created{0};
    std::atomic<int> statuses_destroyed{0};
    std::atomic<int> cross_validation_calls{0};
    std::atomic<unsigned> last_samples_request{0};
  };

  // The model's per-thread status: counts its destruction in the record.
  class Status : public sb_ns::BaseClassStatus {
   public:
    explicit Status(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~Status() override { record_->statuses_destroyed.fetch_add(1); }

   private:
    std::shared_ptr<Record> record_;
  };

  RecordingModel();
  RecordingModel(const RecordingModel&) = default;
  RecordingModel& operator=(const RecordingModel&) = default;
  ~RecordingModel() override;

  // InWApproximator.
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return max_threads; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  int GetResultType() override { return result_type; }
  int GetResultTypeOrder() const override { return result_type_order; }
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  int FillSamples(std::vector<double>& out, unsigned n, const volatile int32_t& cancel) override;

  // CrossValidation.
  uint32_t GetCrossValidationMaxThreads() const override { return max_threads; }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  int64_t GetnCrossValidationPoints() override { return static_cast<int64_t>(data_points.size()); }
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;

  // The state digest: 16 bytes derived from state_seed; state_code != 0 is
  // returned instead.
  uint32_t state_seed = 1;
  int state_code = 0;
  uint32_t max_threads = 0xFFFFFFFFu;
  bool status_creation_fails = false;
  int result_type = 0;
  int result_type_order = -1;
  double box[2][2] = {{0.0, 0.0}, {100.0, 100.0}};
  std::function<double(double x, double y)> surface = [](double x, double y) { return x + 1000.0 * y; };
  // Off: InPointFunc records nothing (benchmarks, large lattices).
  bool record_points = true;
  // Points (exact coordinates) whose prediction ends with a code.
  std::map<std::pair<double, double>, int> point_codes;
  // What FillSamples returns: the samples and the code; with on_fill_samples
  // set it is called first (a barrier, a delay) with the requested count.
  std::vector<double> samples;
  int samples_code = 0;
  std::function<void(unsigned n)> on_fill_samples;
  // Data records for the cross-validation side (x, y).
  std::vector<std::array<double, 2>> data_points;

  std::shared_ptr<Record> record = std::make_shared<Record>();
};

}  // namespace qe_test
