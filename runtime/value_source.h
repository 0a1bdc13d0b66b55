// The value source of the statistics routines: any sequence of doubles
// addressed by a 64-bit position.
//
// The models hand their data to the statistics through this interface (the
// data modificators implement it), so the statistics never see how the
// values are stored. The routines only read a source; an implementation
// must answer GetValue for every position in [0, GetnRecords()) and keep its
// values unchanged while a routine runs. Calls on one source from several
// threads at once must be safe if the source is shared that way.
#pragma once

#include <cstdint>

namespace qe_ns {

class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // The number of values.
  virtual int64_t GetnRecords() const = 0;
  // The value at `position`, 0 <= position < GetnRecords().
  virtual double GetValue(int64_t position) const = 0;
};

}  // namespace qe_ns
