/*
 * Gives an empty lattice-data source a built and saved output, or loads the output stored earlier
 * under the same name. The source's digest leads to the save name, the name also serves for the
 * mutex, and building starts only after the load has failed.
 */
#include "storage/data_raster_storage_converter.h"

#include <cstring>
#include <string>

#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"

namespace share_ns {

int DataRasterStorageConverter::ConvertData(DataRasterStorage& source, const volatile int32_t* cancel) {
  int code = source.BuildMD5();
  if (code != qe_ns::kSuccess) return code;
  uint8_t digest[16];
  std::memcpy(digest, source.Digest(), sizeof(digest));
  std::wstring name;
  code = SaveName(digest, name);
  if (code != qe_ns::kSuccess) return code;
  qe_ns::NamedProcessMutex mutex;
  // Locked before the load, so that a caller who waited here for the same name can load what the
  // first one saved.
  mutex.LockResource(name);
  if (output.SaveLoadFile(name.c_str(), StatusSaver::kLoad)) return qe_ns::kSuccess;
  if (source.GetnRecords() > 0) {
    return cancel != nullptr && *cancel != 0 ? qe_ns::kCancelled : qe_ns::kUnspecifiedError;
  }
  try {
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kLinkIndex};
    if (!output.Init(1, ids, nullptr) || !output.BuildNodes(cancel) ||
        !output.SaveLoadFile(name.c_str(), StatusSaver::kSave)) {
      return qe_ns::kNotEnoughMemory;
    }
    return qe_ns::kSuccess;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
}

}  // namespace share_ns
