// Any data modificator seen as a value source: the statistics and quartile
// routines read a modificator's values through this adapter. The
// modificator is borrowed; the adapter adds no state of its own.
#pragma once

#include <cstdint>

#include "qeengine/data_modificator.h"
#include "runtime/value_source.h"

namespace qe_ns {

class DataModificatorValues final : public ValueSource {
 public:
  explicit DataModificatorValues(const DataModificator* modificator) : modificator_(modificator) {}
  int64_t GetnRecords() const override { return modificator_->GetnRecords(); }
  double GetValue(int64_t position) const override { return modificator_->GetValue(position); }

 private:
  const DataModificator* modificator_;
};

}  // namespace qe_ns
