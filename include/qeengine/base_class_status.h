// The base of every per-thread status object (working buffers of one model,
// neighbour finder or numeric routine).
//
// A status is created by the object it serves, owned by the caller, used by
// one thread at a time and deleted through this virtual destructor, its one
// virtual operation.
#pragma once

#include "qeengine/export.h"

namespace sb_ns {

class QE_EXPORT BaseClassStatus {
 public:
  BaseClassStatus() = default;
  BaseClassStatus(const BaseClassStatus&) = delete;
  BaseClassStatus& operator=(const BaseClassStatus&) = delete;
  virtual ~BaseClassStatus();
};

}  // namespace sb_ns
