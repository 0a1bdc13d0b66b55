// InWApproximator: the interpolator interface every model of the library
// implements, so that the host predicts through one contract (points, blocks,
// whole surfaces, sample sets, class breaks).
//
// A model derives from InWApproximator first and CrossValidation
// (qeengine/cross_validation.h) second. The order of the virtual operations
// below is part of the interface the host relies on; models append their own
// operations after them.
//
// Per-thread state: CreateNeighborWeightsStatus hands out a new status that
// the caller owns, uses on one thread and deletes through its virtual
// destructor. A null status selects the model's own status, which serves one
// thread at a time (and is the only way to drive a model whose GetMaxThreads
// is 0). InPointFunc and InBlockFunc may run on many threads at once on one
// model, each with its own status.
//
// Point codes (the contract every model keeps): InPointFunc returns the value
// with err = 0, or a code in err. The soft per-point outcomes, not enough
// neighbours (6), weight parameter too small (7) and improper geographic
// coordinates (202), are never reported as codes: the model returns NaN with
// err = 0 (framework/point_codes.h has the helper), so that block means,
// surface samples and contours simply lose that point. Any other non-zero
// code is a failure of the request.
//
// Sample sets: FillSamplesCache memoises FillSamples in the process-wide
// status cache under the model's state digest and the requested count, so
// that models with the same state share one sample set. Calls on one model
// object are serialised by the caller (they replace the object's handle);
// calls on different objects may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"

struct NeighbourFinderParam;
struct SamplesCacheHandle;

class QE_EXPORT InWApproximator {
 public:
  InWApproximator() = default;
  // A copy starts without a sample-cache handle; assignment keeps the
  // target's own handle. No two objects share one.
  InWApproximator(const InWApproximator& other);
  InWApproximator& operator=(const InWApproximator& other);
  // Releases the sample-cache reference (the entry goes with its last one).
  virtual ~InWApproximator();

  // The 16-byte digest of the configured state, or an error code.
  virtual int getCurState(unsigned char (&digest)[16]) const = 0;
  // The message of a code, as FillGSErrorString writes it; returns its result.
  virtual int GetErrorString(int code, wchar_t* buffer, int length);
  // Base: true.
  virtual bool GetBlockAbility() const;
  // The most threads the model may use at once. Base: 0 (one thread, null
  // status); models return 0xFFFFFFFF (no limit).
  virtual uint32_t GetMaxThreads() const;
  // Base: GetMaxThreads() != 0.
  virtual bool IsNeighborWeightsStatusFaster() const;
  // A new per-thread status, or null (base).
  virtual sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const;
  // The predicted value at (xy[0], xy[1]); see the point-code contract above.
  // The meaning of flag is the model's (surface sampling passes true).
  virtual double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) = 0;
  // Base: the mean of InPointFunc over the lattice origin + (i step[0],
  // j step[1]), i < count[0] outer, j < count[1] inner. The first point with
  // a non-zero code ends the block: its value is returned with err kept. A
  // NaN point makes the mean NaN; an empty lattice gives 0/0 (NaN) without a
  // call.
  virtual double InBlockFunc(sb_ns::BaseClassStatus* status, const double* origin, const double* step,
                             const int* count, int& err, bool flag);
  // Iteration over the neighbours of the status's last prediction (models
  // rewind it and return their number). Base: true, 0, and NaN with NaN, -1,
  // -1 written through the non-null pointers.
  virtual bool CalculateNeighboursWeights(sb_ns::BaseClassStatus* status, bool flag);
  virtual int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument);
  virtual double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                                     int32_t* sourceId);
  // The kind of value the model predicts.
  virtual int GetResultType() = 0;
  // Base: -1 (the power-series class breaks use it).
  virtual int GetResultTypeOrder() const;
  // The range of the model's data values, or an error code.
  virtual int GetMinMax(double* min, double* max) = 0;
  // box[0] = lower corner, box[1] = upper corner; 0 or an error code.
  virtual int QueryOriginalDataBox(double (*const box)[2]) const = 0;
  // Base: 1, and no finder.
  virtual unsigned GetnNeighborFinders() const;
  virtual NeighbourFinderParam* GetNeighborFinder(int index);
  virtual const NeighbourFinderParam* GetNeighborFinder(int index) const;
  // Base: false. A model on the sphere returns true and its four spheroid
  // parameters.
  virtual bool IsSpheroidNeighborhood(double& p0, double& p1, double& p2, double& p3) const;
  virtual bool IsSpheroidNeighborhood() const;
  // A sample of the model's data values, about n of them; 0 or a code.
  virtual int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) = 0;

  // FillSamples memoised under the key {"InWApproximator | FillSamplesCache",
  // version 2, getCurState, n}. Returns the code of the FillSamples call that
  // filled the entry (its samples copied into samples; empty for a stored
  // failure); a state-digest or serialisation code unchanged; 2 when memory or
  // the cache fails. Codes 2 and 25 of FillSamples are never stored, so a later
  // call computes again; other codes are stored and replayed.
  int FillSamplesCache(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel);

 private:
  // This object's reference to the cache entry of its last sample set; null
  // until the first FillSamplesCache.
  SamplesCacheHandle* samplesCacheHandle = nullptr;
};
