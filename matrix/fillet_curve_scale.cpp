// The rescaling of a stored transformation curve to the data's own units.
#include "matrix/fillet_curve.h"

namespace qe_ns {

template <class T>
void FilletCurve<T>::ScaleAndShift(double s, double t)
  requires std::is_same_v<T, double>
{
  for (int i = 0; i < kKnots; ++i) {
    knotX[i] = s * knotX[i] + t;
    knotY[i] *= s;
  }
  for (int i = 0; i < kPieces; ++i) {
    arcRadius[i] *= s;
    centreOffset[i] *= s;
  }
}

template void FilletCurve<double>::ScaleAndShift(double, double);

}  // namespace qe_ns
