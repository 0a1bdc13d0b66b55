// GeoStatAbort: an abort word that a long geostatistical tool carries beside
// its main interface. Exchange stores a new value and returns the previous
// one atomically, so another thread may raise it while the tool runs; the
// tool decides whether it reads it.
//
// Copies take the source's current value.
#pragma once

#include <atomic>
#include <cstdint>

#include "qeengine/export.h"

class QE_EXPORT GeoStatAbort {
 public:
  GeoStatAbort() = default;
  GeoStatAbort(const GeoStatAbort& other) : abortValue(other.abortValue.load()) {}
  GeoStatAbort& operator=(const GeoStatAbort& other) {
    abortValue.store(other.abortValue.load());
    return *this;
  }
  virtual ~GeoStatAbort();

  // Stores value; returns the value it replaced.
  virtual int32_t Exchange(int32_t value);

 private:
  std::atomic<int32_t> abortValue{0};
};
