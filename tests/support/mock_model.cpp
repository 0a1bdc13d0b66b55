/*
 * Answers the model calls from the public knobs and notes them in the record that copies share.
 * Cross-validation goes through InPointFunc too, so its points appear in the same log as ordinary
 * predictions.
 */
#include "mock_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/point_codes.h"
#include "runtime/result_codes.h"

namespace qe_test {

RecordingModel::RecordingModel() = default;
RecordingModel::~RecordingModel() = default;

int RecordingModel::getCurState(unsigned char (&digest)[16]) const {
  if (state_code != 0) return state_code;
  // Byte i is seed byte i % 4 plus 37 * i, modulo 256: seed 1 gives 1 for byte 0, 37 for byte 1
  // and 149 for byte 4.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>((state_seed >> ((i % 4) * 8)) + i * 37);
  return 0;
}

sb_ns::BaseClassStatus* RecordingModel::CreateNeighborWeightsStatus() const {
  // A refused creation is not counted.
  if (status_creation_fails) return nullptr;
  record->statuses_created.fetch_add(1);
  // The status shares ownership of the record, so its destruction can be counted even after the
  // model is gone.
  return new Status(record);
}

double RecordingModel::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool /*flag*/) {
  if (record_points) {
    // One lock for both pushes keeps entry i of the two lists on the same call.
    std::lock_guard lock(record->mutex);
    record->points.push_back({xy[0], xy[1]});
    record->point_statuses.push_back(status);
  }
  int code = 0;
  if (!point_codes.empty()) {
    if (auto it = point_codes.find({xy[0], xy[1]}); it != point_codes.end()) code = it->second;
  }
  // A hard code keeps the surface value, so that callers can tell which
  // point's value came back.
  return qe_ns::FinishPointPrediction(surface(xy[0], xy[1]), code, err);
}

int RecordingModel::GetMinMax(double* min, double* max) {
  if (samples.empty()) return qe_ns::kSourceDatasetsProblem;
  *min = *std::min_element(samples.begin(), samples.end());
  *max = *std::max_element(samples.begin(), samples.end());
  return 0;
}

int RecordingModel::QueryOriginalDataBox(double (*const out)[2]) const {
  out[0][0] = box[0][0];
  out[0][1] = box[0][1];
  out[1][0] = box[1][0];
  out[1][1] = box[1][1];
  return 0;
}

int RecordingModel::FillSamples(std::vector<double>& out, unsigned n, const volatile int32_t& /*cancel*/) {
  record->fill_samples_calls.fetch_add(1);
  record->last_samples_request.store(n);
  if (on_fill_samples) on_fill_samples(n);
  // The whole list is handed over whatever n is, and also when samples_code reports a failure.
  out = samples;
  return samples_code;
}

int RecordingModel::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType /*type*/,
                                                int64_t row, share_ns::DataTable<double, 0, 2>* /*table*/) {
  record->cross_validation_calls.fetch_add(1);
  // The call has been counted by now, but a row out of range logs no point.
  if (row < 0 || row >= static_cast<int64_t>(data_points.size())) return qe_ns::kInputValueOutOfRange;
  int err = 0;
  // The predicted value is dropped; callers get the code alone, and the table is left untouched.
  InPointFunc(status, data_points[static_cast<size_t>(row)].data(), err, false);
  return err;
}

}  // namespace qe_test
