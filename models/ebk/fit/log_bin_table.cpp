/*
 * Allocates, fills and serialises the bin array. SaveLoad is one pass for counting, writing and
 * reading alike: the fields go through the same helpers and the mode decides the direction, so
 * their order is written down once. The bins travel as a zlib stream, which a caller can keep
 * between the counting and the writing pass.
 */
#include "models/ebk/fit/log_bin_table.h"

#include <memory>
#include <new>
#include <vector>

#include "runtime/load_constants.h"
#include "runtime/result_codes.h"
#include "storage/zlib_blocks.h"

namespace qe_ns {

void LogBinTable::Reset(LogBinTable& table) {
  delete[] table.bins;
  // Cleared before the allocation, so that a throwing new leaves a null pointer and the destructor
  // does not free the old array again.
  table.bins = nullptr;
  table.bins = new LogBin[LogBinRange::Instance().binCount];
  Fill(table.bins, LogBin{0.0, 0.0});
}

void LogBinTable::Fill(LogBin* bins, LogBin pair) {
  const uint32_t n = LogBinRange::Instance().binCount;
  for (uint32_t i = 0; i < n; ++i) bins[i] = pair;
}

int LogBinTable::SaveLoad(LogBinTable& table, StreamCursor* cursor, uint32_t* size, int mode,
                          std::vector<uint8_t>* deflated) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  const bool writing = (mode & kStreamWrite) != 0;
  uint8_t version = 2;
  if (int code = SaveLoadByte(version, cursor, size, mode)) return code;
  if (version != 2) return kStreamMismatch;
  uint32_t ratio = 64;
  if (int code = SaveLoadWord32(ratio, cursor, size, mode)) return code;
  if (ratio != 64) return kStreamMismatch;
  uint8_t present = table.bins != nullptr ? 1 : 0;
  if (int code = SaveLoadByte(present, cursor, size, mode)) return code;
  if (present == 0) return kSuccess;

  const uint32_t binCount = LogBinRange::Instance().binCount;
  const uint32_t raw = binCount * static_cast<uint32_t>(sizeof(LogBin));
  std::vector<uint8_t> local;
  std::vector<uint8_t>& buffer = deflated != nullptr ? *deflated : local;
  uint32_t m = 0;
  try {
    if (writing && !buffer.empty()) {
      m = static_cast<uint32_t>(buffer.size());
    } else if (writing) {
      // The worst case of a zlib stream of stored blocks; not initialised,
      // deflate writes what is kept.
      m = raw + 5 * ((raw + 16383) / 16384) + 6;
      const std::unique_ptr<uint8_t[]> out(new uint8_t[m]);
      if (int code = share_ns::ZlibCompress(m, out.get(), raw, table.bins)) return code;
      buffer.assign(out.get(), out.get() + m);
    }
    if (int code = SaveLoadWord32(m, cursor, size, mode)) return code;
    if (reading && !writing) {
      // The length comes from the stream, so it is held against the bytes left before it sizes the
      // buffer; a damaged length ends here instead of in a huge allocation.
      if (!cursor->HasRoom(m, 1)) {
        cursor->MarkFailed();
        return kStreamMismatch;
      }
      buffer.resize(m);
    }
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  if (int code = SaveLoadBytes(m, buffer.data(), cursor, size, mode)) return code;
  if (!reading) return kSuccess;
  // The compressed bytes have been read by now, so the failures above keep the old bins.
  delete[] table.bins;
  table.bins = new (std::nothrow) LogBin[binCount]();
  if (table.bins == nullptr) return kNotEnoughMemory;
  return share_ns::ZlibUncompress(raw, table.bins, m, buffer.data());
}

}  // namespace qe_ns
