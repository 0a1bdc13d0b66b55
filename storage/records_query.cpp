/*
 * Defines the anchor's destructor out of line, so only this unit emits it.
 */
#include "qeengine/records_query.h"

namespace share_ns {

QueryAnchor::~QueryAnchor() = default;

}  // namespace share_ns
