// SpheroidNeighborhood: an interpolator whose surface is the straight-line
// (chord) distance through the spheroid between a fixed centre and each
// location, both on the spheroid's surface. The host builds it with the
// spheroid, sets the centre and the data box with Init, then samples or
// contours it like any model. Locations are (longitude, latitude) in the
// host's angle unit; a latitude past a pole by more than the tolerance of
// 1.5707963267949 radians is refused.
//
// The spheroid is (a, e): the semi-major axis and the squared eccentricity.
// Keeps no data and no neighbours. Threads: once Init has run every
// operation only reads, so any number of threads may predict at once.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/state_stream.h"

class QE_EXPORT SpheroidNeighborhood : public InWApproximator {
 public:
  // unit: radians per host angle unit (0.017453292519943295 for degrees).
  SpheroidNeighborhood(double a, double e, double unit);
  SpheroidNeighborhood(const SpheroidNeighborhood& other);
  SpheroidNeighborhood& operator=(const SpheroidNeighborhood& other);
  ~SpheroidNeighborhood() override;

  // Copies the box and sets the centre. False, with the box copied and the
  // centre unchanged, when an angle is not finite, the latitude lies past a
  // pole beyond the tolerance, or the spheroid cannot place it.
  bool Init(const double box[2][2], double latitude, double longitude);
  // The same location with the longitude within one turn around 0 and the
  // latitude within the poles (host unit).
  void Reduction(double& lonOut, double& latOut, double lon, double lat) const;

  int getCurState(unsigned char (&digest)[16]) const override;
  bool IsNeighborWeightsStatusFaster() const override { return false; }
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The chord to the centre; err = 1 with NaN past a pole.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  int GetResultType() override { return 0; }
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  // 1: there are no data values.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // Tag "SpheroidNeighborhood", version 2, a, e, unit and the centre; the box
  // is not part of it. 29 on a tag or version mismatch.
  int StreamSaverCheckVersionFunction(qe_ns::StreamCursor* cursor, uint32_t* size, int mode);

 private:
  double a_;
  double e_;
  double unit_;
  double box_[4];
  double centre_[3] = {0.0, 0.0, 0.0};
};
