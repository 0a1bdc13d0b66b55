// The kernel values of the neighbour pairs of the radial basis function
// model's last local system, kept for the next one.
//
// Successive predictions (neighbouring grid nodes, neighbouring validation
// points) share most of their neighbours, so most pairs of a neighbourhood
// were already evaluated by the previous system. A pair's value depends on
// the two locations only, through phi(d(xi - xj, yi - yj)), and the squared
// distance is the same number for either order of the two points (negating
// both differences changes no bit of their products), so a kept value is
// exactly the one the pair would be given again. A neighbour counts as kept
// when its record and both coordinates equal those of a neighbour of the
// previous system, and the kernel object and its scale are the same; the
// model forgets the values whenever it is configured again.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/rbf_params.h"

class RbfKernel;

namespace qe_ns {

class RbfPairValues {
 public:
  // The kernel values of every pair of the n neighbours into a row-major
  // n x n square of stride Stride() (at least n + 1 rounded up to four; full
  // and symmetric; the diagonal is phi(0)), reusing the values of the previous call's pairs; the
  // neighbourhood and its values are kept for the next call. records is
  // the data count (every record below it). Null when memory runs out
  // (nothing kept).
  const double* Fill(const RbfKernel& phi, const RbfNeighbour* nb, int32_t n, int32_t records);
  int32_t Stride() const { return stride_; }
  // Nothing kept from now on.
  void Forget() { keptCount_ = 0; }

 private:
  bool Reserve(int32_t n, int32_t records);

  const RbfKernel* kernel_ = nullptr;
  double scale_ = 0.0;
  int32_t stride_ = 0;
  int32_t keptCount_ = 0;
  // The position of each record in the kept neighbourhood: valid only where
  // the kept record at that position is the record itself.
  std::vector<int32_t> slotOf_;
  std::vector<int32_t> keptRecord_;
  std::vector<double> keptX_, keptY_;
  std::vector<double> x_, y_;  // the new neighbourhood's coordinates
  std::vector<double> kept_, current_;  // stride_ x stride_ each
  std::vector<int32_t> from_;           // per new neighbour: kept position or -1
  // The new neighbours kept (with their kept positions) and not.
  std::vector<int32_t> keptAt_, keptFrom_, fresh_;
};

}  // namespace qe_ns
