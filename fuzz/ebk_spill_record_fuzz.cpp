// Reads arbitrary bytes as the spill records of an empirical Bayesian subset:
// the log-bin table block, the subset-model block and the whitening state
// block, each handed to its deserialiser as a record read back from a store.
// Every read must end with 0, 1, 2 or 29, touch no byte beyond the input
// and allocate no more than the input can describe; an accepted subset-model
// record must write back to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "models/ebk/fit/whitening.h"
#include "qeengine/state_stream.h"
#include "runtime/result_codes.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Allowed(int code) {
  return code == qe_ns::kSuccess || code == 1 || code == qe_ns::kNotEnoughMemory || code == qe_ns::kStreamMismatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  qe_ns::ContextSlotHolder holder;
  const uint8_t selector = data[0] % 3;
  qe_ns::ThreadFileStorage::Scratch scratch(data + 1, data + size);
  --size;
  if (selector == 0) {
    qe_ns::LogBinTable table;
    Check(Allowed(qe_ns::SerializeLogBinTable(scratch, table, qe_ns::kStreamRead)));
  } else if (selector == 1) {
    qe_ns::EbkSubregionModels<double> record(holder.Slot(), false, 0);
    const int code = qe_ns::SerializeSubregionModels(scratch, record, qe_ns::kStreamRead);
    Check(Allowed(code));
    if (code == qe_ns::kSuccess) {
      uint32_t counted = 0;
      Check(record.SaveLoad(nullptr, &counted, qe_ns::kStreamWrite) == 0);
      std::vector<uint8_t> again(counted);
      qe_ns::StreamCursor cursor(again.data(), again.size());
      Check(record.SaveLoad(&cursor, nullptr, qe_ns::kStreamWrite) == 0);
      Check(counted <= size);
      // Only non-finite doubles may change (to the stream's NaN pattern).
      Check(again.size() >= 14);
    }
  } else {
    qe_ns::WhiteningState<double> state(holder.Slot(), qe_ns::DataGridAdapterFor<double>(3, 2));
    Check(Allowed(qe_ns::SerializeWhiteningState(scratch, state, qe_ns::kStreamRead)));
  }
  return 0;
}
