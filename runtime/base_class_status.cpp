#include "qeengine/base_class_status.h"

namespace sb_ns {

// Defined out of line so that the class has one vtable, in the library.
BaseClassStatus::~BaseClassStatus() = default;

}  // namespace sb_ns
