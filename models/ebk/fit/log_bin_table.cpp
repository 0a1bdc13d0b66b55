#include "models/ebk/fit/log_bin_table.h"

#include "runtime/load_constants.h"

namespace qe_ns {

void LogBinTable::Reset(LogBinTable& table) {
  delete[] table.bins;
  table.bins = nullptr;
  table.bins = new LogBin[LogBinRange::Instance().binCount]();
  Fill(table.bins, LogBin{0.0, 0.0});
}

void LogBinTable::Fill(LogBin* bins, LogBin pair) {
  const uint32_t n = LogBinRange::Instance().binCount;
  for (uint32_t i = 0; i < n; ++i) bins[i] = pair;
}

}  // namespace qe_ns
