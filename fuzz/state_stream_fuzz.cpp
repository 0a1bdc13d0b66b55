// Reads arbitrary bytes as state streams: a class state with every field
// primitive and a versioned block, and state keepers of several shapes with
// literal, value and member items. Reading must never touch bytes beyond the
// input, and must end with 0, 2 or 29. A stream that reads back must write
// again to a stream that also reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qeengine/state_stream.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"

namespace {

using namespace qe_ns;

struct Inner {
  int32_t level = 0;
  float scale = 0;
  int SaveLoad(StreamCursor* c, uint32_t* s, int m) {
    SaveLoadBlock block;
    if (int code = block.Open(c, s, m, 2, 3)) return code;
    if (int code = SaveLoadInt32(level, c, s, m)) return code;
    if (block.Version() >= 3) {
      if (int code = SaveLoadFloat(scale, c, s, m)) return code;
    }
    block.Close();
    return 0;
  }
};

struct Sample {
  int32_t count = 0;
  uint32_t word = 0;
  double weight = 0;
  uint8_t kind = 0;
  bool flag = false;
  uint8_t digest[16] = {};
  uint8_t raw[5] = {};
  double pair[2] = {};
  int32_t n = 0;
  double* values = nullptr;
  Inner inner;

  Sample() = default;
  Sample(const Sample&) = delete;
  ~Sample() { delete[] values; }

  int SaveLoad(StreamCursor* c, uint32_t* s, int m) {
    if (!SaveLoadTag("Sample", c, s, m) && !SaveLoadTag("SampleOld", c, s, m)) return kStreamMismatch;
    if (!SaveLoadCheckInt32(4, c, s, m)) return kStreamMismatch;
    if (int code = SaveLoadInt32(count, c, s, m)) return code;
    if (int code = SaveLoadWord32(word, c, s, m)) return code;
    if (!SaveLoadCount(2, c, s, m)) return kStreamMismatch;
    if (int code = SaveLoadDouble(weight, c, s, m)) return code;
    if (int code = SaveLoadByte(kind, c, s, m)) return code;
    flag = SaveLoadBool(flag, c, s, m);
    if (int code = SaveLoadDigest(digest, c, s, m)) return code;
    if (int code = SaveLoadBytes(sizeof(raw), raw, c, s, m)) return code;
    if (int code = SaveLoadDoubles(2, pair, c, s, m)) return code;
    if (int code = SaveLoadOptionalDoubleArray(n, values, c, s, m)) return code;
    return inner.SaveLoad(c, s, m);
  }
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Acceptable(int code) { return code == kSuccess || code == kNotEnoughMemory || code == kStreamMismatch; }

template <class Object>
void RoundTrip(Object& object) {
  HeapArray<uint8_t> again;
  Check(SerializeState(StateRoutineRef::Of(object), again) == kSuccess);
  Check(RestoreState(StateRoutineRef::Of(object), again.Data(), again.Size()) == kSuccess);
}

void ReadSample(const uint8_t* data, size_t size) {
  Sample sample;
  const int code = RestoreState(StateRoutineRef::Of(sample), data, size);
  Check(Acceptable(code));
  if (code == kSuccess) RoundTrip(sample);
}

// Keepers of a few shapes chosen by the first byte, so that the fuzzer can
// reach past the header into the items.
void ReadKeeper(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t shape = data[0];
  ++data;
  --size;
  int32_t code = 0;
  double value = 0;
  uint8_t flag = 0;
  Sample sample;
  StreamSaverKeeper keeper;
  keeper.AddTag("GPI2 | CalculateCVAll");
  keeper.AddByte(1);
  if ((shape & 1) != 0) keeper.AddInt32Ref(&code);
  if ((shape & 2) != 0) keeper.AddDoubleRef(&value);
  if ((shape & 4) != 0) keeper.AddValue(&flag, &SaveLoadByte);
  if ((shape & 8) != 0) keeper.AddMember(&sample, &Sample::SaveLoad);
  if ((shape & 16) != 0) keeper.AddDouble(2.5);
  StreamSaverKeeper outer;
  if ((shape & 32) != 0) {
    outer.AddInt32(7);
    outer.AddMember(&keeper, &StreamSaverKeeper::SaveLoad);
  }
  const StreamSaverKeeper& reader = (shape & 32) != 0 ? outer : keeper;
  const int result = RestoreState(StateRoutineRef::Of(reader), data, size);
  Check(Acceptable(result));
  if (result == kSuccess) {
    HeapArray<uint8_t> again;
    Check(StreamSaverKeeper::SaveLoadToBuffer(again, reader) == kSuccess);
    Check(RestoreState(StateRoutineRef::Of(reader), again.Data(), again.Size()) == kSuccess);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadSample(data, size);
  ReadKeeper(data, size);
  return 0;
}
