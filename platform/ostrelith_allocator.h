// Stand-in for the geometry library's allocator object, one of which the
// library constructs at load.
#pragma once

namespace Ostrel {

class thm_allocator {
 public:
  thm_allocator() = default;
};

}  // namespace Ostrel
