#include "framework/neighbours_search_param.h"

namespace qe_ns {

int SaveLoadNeighboursSearchParam(NeighboursSearchParam& param, StreamCursor* cursor, uint32_t* size, int mode) {
  // Field by field in declaration order: the in-memory struct has padding
  // before t, the stream has none.
  if (int code = SaveLoadDouble(param.a, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(param.b, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(param.angle, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(param.minNeighbours, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(param.maxNeighbours, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(param.sectorType, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(param.searchMode, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(param.flags, cursor, size, mode)) return code;
  return SaveLoadDouble(param.t, cursor, size, mode);
}

}  // namespace qe_ns
