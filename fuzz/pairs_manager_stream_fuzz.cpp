// Reads arbitrary bytes as the state streams of the pairs manager and of its
// pairs set (over a small array, so that prepared kinds can be accepted), with
// and without identity words. Reading must never touch bytes beyond the
// input and must end with 0, 2 or 29; an accepted set must give pairs inside
// its arrays; a stream that reads back must write again to a stream that also
// reads back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/kriging/pairs_set.h"
#include "qeengine/data_vect_arr2d.h"
#include "qeengine/pairs_manager.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"

namespace {

using namespace qe_ns;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

class Points final : public DataVectArr2d {
 public:
  explicit Points(int n) : n_(n) {}
  uint32_t GetCount() const override { return static_cast<uint32_t>(n_); }
  double GetValue(uint32_t index) const override {
    Check(index < static_cast<uint32_t>(n_));
    return static_cast<double>(index);
  }
  int GetnRecords() const override { return n_; }
  void GetLocation(int index, double* xy) const override {
    Check(index >= 0 && index < n_);
    xy[0] = index;
    xy[1] = -index;
  }
  void QueryExtent(double* a, double* b, double* c, double* d) const override {
    *a = 0, *b = -n_, *c = n_, *d = 0;
  }

 private:
  int n_;
};

bool Acceptable(int code) { return code == kSuccess || code == kNotEnoughMemory || code == kStreamMismatch; }

template <class Object>
void Read(Object& object, const uint8_t* data, size_t size, int extra) {
  const int code = RestoreState(StateRoutineRef::Of(object), data, size, kStreamRead | extra);
  Check(Acceptable(code));
  if (code != kSuccess) return;
  HeapArray<uint8_t> again;
  Check(SerializeState(StateRoutineRef::Of(object), again, kStreamWrite | extra) == kSuccess);
  Check(RestoreState(StateRoutineRef::Of(object), again.Data(), again.Size(), kStreamRead | extra) == kSuccess);
}

void ReadSet(const uint8_t* data, size_t size, int extra, bool twoArrays) {
  Points first(5);
  Points second(3);
  PairsSet set;
  set.SetData(&first, twoArrays ? &second : nullptr);
  Read(set, data, size, extra);
  const int64_t n = set.GetnPairs();
  Check(n >= 0);
  // Every pair of an accepted state lies inside the arrays (the arrays trap
  // otherwise).
  for (int64_t index = 0; index < n && index < 64; ++index) {
    double lag[2];
    double value = 0;
    double weight = 0;
    set.GetPair(index, lag, &value, &weight);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  ++data;
  --size;
  const int extra = (shape & 1) != 0 ? kStreamIdentities : 0;
  if ((shape & 2) != 0) {
    PairsManager1 manager;
    Check(manager.Init() == kSuccess);
    Read(manager, data, size, extra);
  } else {
    ReadSet(data, size, extra, (shape & 4) != 0);
  }
  return 0;
}
