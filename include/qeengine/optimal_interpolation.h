// OptimalInterpolation: the smoothing interpolator of the exploratory
// semivariogram and covariance tool, over a host data array. The prediction
// at a location is the weighted mean of the values of every record closer
// than dmin + cutoff, dmin being the distance to the nearest record, with
// weights exp(-decayRate (d - dmin)) (times the record weight when weights
// are used). Init derives decayRate = sqrt(8 pi sqrt(S) / A) from the area A
// of the data extent and the weight sum S, which is the sum of the record
// weights or, without weights, the record count; cutoff is the distance
// beyond dmin at which a weight has fallen to 0.001.
//
// Codes: Init returns 0; 10 without data or for an extent without area (all
// data on one line or one point); 2 when memory runs out (the previous rate,
// cut-off and weights then stay). InPointFunc refuses with 10 and NaN before
// a successful Init (also after SetDataVectArr, and when the weighted array
// no longer has the record count that Init saw); 2 and NaN when memory runs
// out; no record gives NaN with code 0.
//
// State stream: the tags "OptimalInterpolation" and "ESDA semivariogram/
// covariance tool", then what the predictions depend on (initialised,
// useWeights, decayRate, cutoff, the record count and an MD5 digest of the
// records' locations, values and, with weights, weights), so that models with
// different data or settings have different state digests. Reading compares
// the tags and consumes the rest without assigning it.
//
// Ownership: the data array is borrowed and must outlive the model's use of
// it. Copies are deep. Threads: predictions may run on many threads at once,
// each with its own status from CreateNeighborWeightsStatus; a null status
// shares the model's default status and is for one thread at a time.
// SetDataVectArr and Init exclude every other use.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"
#include "qeengine/geo_stat_abort.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/state_stream.h"

class DataVectArr2d;

// The per-thread working state of OptimalInterpolation: the squared
// distances of its last prediction.
class QE_EXPORT OptimalInterpolationStatus : public sb_ns::BaseClassStatus {
 public:
  OptimalInterpolationStatus() = default;
  ~OptimalInterpolationStatus() override;

  std::vector<double> squaredDistances;
};

class QE_EXPORT OptimalInterpolation : public InWApproximator, public GeoStatAbort {
 public:
  static constexpr const char* kStateTag = "OptimalInterpolation";
  static constexpr const char* kToolTag = "ESDA semivariogram/covariance tool";

  OptimalInterpolation() = default;
  OptimalInterpolation(const OptimalInterpolation& other);
  OptimalInterpolation& operator=(const OptimalInterpolation& other);
  ~OptimalInterpolation() override;

  // ---- InWApproximator ---------------------------------------------------------
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // A new empty OptimalInterpolationStatus, null when memory runs out.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The prediction at (xy[0], xy[1]); see the codes above. flag is not used.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  int GetResultType() override { return 0; }
  // The array's minimum and maximum value into the non-null pointers: 0, or
  // 1 without data.
  int GetMinMax(double* min, double* max) override;
  // The array's extent, lower corner then upper corner: 0, or 1 without data.
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  // 1: the model offers no sample values.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- the model ---------------------------------------------------------------
  // Borrows data; the record weights enter the predictions when useWeights.
  // Init must run again before the next prediction.
  void SetDataVectArr(DataVectArr2d* data, bool useWeights);
  int Init();
  bool IsInitialised() const { return initialised; }
  double GetDecayRate() const { return decayRate; }
  double GetCutoff() const { return cutoff; }

  int StreamSaverCheckVersionFunction(qe_ns::StreamCursor* cursor, uint32_t* size, int mode);

 private:
  bool useWeights = false;
  DataVectArr2d* data = nullptr;
  bool initialised = false;
  std::vector<double> weights;
  double decayRate = 0.0;
  double cutoff = 0.0;
  OptimalInterpolationStatus defaultStatus;
};
