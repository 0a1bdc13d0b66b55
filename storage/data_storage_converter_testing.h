// Test hook of share_ns::DataStorageConverter: lets tests see the steps of a
// conversion (a source record read, the save about to start) on the
// converting thread, to show that a stored result is loaded without reading
// the source and to stop a process inside its save.
#pragma once

namespace share_ns {

enum class ConversionEvent { kSourceRecordRead, kSaving };

// Called at each event of every conversion in the process; null (the
// default) turns it off. Set it while no conversion runs.
void SetConversionHookForTesting(void (*hook)(ConversionEvent));

}  // namespace share_ns
