// The allocation failure the library throws where callers expect the
// standard exception with the text "bad allocation".
#pragma once

#include <new>

namespace qe_ns {

class BadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

}  // namespace qe_ns
