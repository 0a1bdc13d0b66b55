// Reads arbitrary bytes as the state stream of an empirical Bayesian model
// ("EmpiricalBayesianKriging2"). Reading must stay inside the input and end
// with 0 or 29; a stream that reads back must write again, and that stream
// must read back into a second model with the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "models/ebk/build/ebk_model.h"
#include "runtime/result_codes.h"

namespace qe_ns {

struct EbkStateFuzzTag {};
template <>
struct EbkModelAccess<EbkStateFuzzTag> {
  static void SetData(EbkPlanar& model, DataStorage2D* data) { model.m_pData = data; }
};

}  // namespace qe_ns

namespace {

using Access = qe_ns::EbkModelAccess<qe_ns::EbkStateFuzzTag>;

qe_ns::DataStorage2D& Data() {
  static qe_ns::DataStorage2D* data = new qe_ns::DataStorage2D(true);
  return *data;
}

std::vector<uint8_t> Write(qe_ns::EmpiricalBayesianKriging_2D& model) {
  uint32_t size = 0;
  if (model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite) != 0) std::abort();
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  if (model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamWrite) != 0) std::abort();
  return bytes;
}

int Read(qe_ns::EmpiricalBayesianKriging_2D& model, const uint8_t* data, size_t size) {
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(data, size);
  return model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamRead);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qe_ns::EmpiricalBayesianKriging_2D model;
  Access::SetData(model, &Data());
  const int code = Read(model, data, size);
  if (code != qe_ns::kSuccess && code != qe_ns::kStreamMismatch) std::abort();
  if (code != qe_ns::kSuccess) return 0;
  const std::vector<uint8_t> again = Write(model);
  qe_ns::EmpiricalBayesianKriging_2D second;
  Access::SetData(second, &Data());
  if (Read(second, again.data(), again.size()) != qe_ns::kSuccess) std::abort();
  if (Write(second) != again) std::abort();
  return 0;
}
