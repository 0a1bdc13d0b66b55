/*
 * Builds the trend design of many points, or of one location, by passing the arguments on to
 * shared matrix operations. A caller gets an adapter from DataGridAdapterFor by data type and
 * dimension, then works through the base class. The adapters hold no state, so the lookup can hand
 * out the same static objects each time.
 */
#include "models/ebk/fit/data_grid_adapter.h"

#include <type_traits>

#include "matrix/elementwise_unary.h"
#include "matrix/trend_operations.h"

namespace qe_ns {

template <class T>
SharedMatrix ClassExplanatoryVariablesConstant<T>::Design(const SharedMatrix& x, const SharedMatrix&, T) const {
  // Centre and scale are ignored; x gives only its row count and slot, so five points yield a
  // column of five ones.
  return SharedOps::ConstantColumn<T>(x.template Matrix<T>().Rows(), T(1), x.Slot());
}

template <class T>
SharedMatrix ClassExplanatoryVariablesConstant<T>::DesignRow(const SharedMatrix& location, const SharedMatrix&,
                                                             T) const {
  if constexpr (std::is_same_v<T, float>) {
    return SharedOps::ScalarVector<float>(1.0f, location.Slot());
  } else {
    return SharedOps::ConstantVector<double>(1, 1.0, location.Slot());
  }
}

template <class T, int D>
SharedMatrix ClassExplanatoryVariablesImpl<T, D>::Design(const SharedMatrix& x, const SharedMatrix& centre,
                                                         T scale) const {
  // D is not passed on, so x must hold D coordinates per row for the width to match TermCount, 3
  // when D is 2.
  return SharedOps::LinearTrendRows<T>(x, centre, scale);
}

template <class T, int D>
SharedMatrix ClassExplanatoryVariablesImpl<T, D>::DesignRow(const SharedMatrix& location, const SharedMatrix& centre,
                                                            T scale) const {
  return SharedOps::LinearTrendRow<T>(location, centre, scale);
}

template <class T, int D>
SharedMatrix ClassExplanatoryVariablesImpl2<T, D>::Design(const SharedMatrix& x, const SharedMatrix& centre,
                                                          T scale) const {
  return SharedOps::QuadraticTrendRows<T>(x, centre, scale);
}

template <class T, int D>
SharedMatrix ClassExplanatoryVariablesImpl2<T, D>::DesignRow(const SharedMatrix& location,
                                                             const SharedMatrix& centre, T scale) const {
  return SharedOps::QuadraticTrendRow<T>(location, centre, scale);
}

template <class T>
const DataGridAdapter<T>* DataGridAdapterFor(int32_t dataTypeId, uint32_t dimension) {
  // Built on the first call for each T and alive until the program ends, so the returned pointer
  // is borrowed and must not be deleted.
  static const ClassExplanatoryVariablesConstant<T> constant;
  static const ClassExplanatoryVariablesImpl<T, 2> linear2;
  static const ClassExplanatoryVariablesImpl<T, 3> linear3;
  static const ClassExplanatoryVariablesImpl2<T, 2> quadratic2;
  static const ClassExplanatoryVariablesImpl2<T, 3> quadratic3;
  // Tested before the type, so even the constant trend gets null for dimension 1.
  if (dimension != 2 && dimension != 3) return nullptr;
  switch (dataTypeId) {
    case 1:
      return &constant;
    case 3:
      // The two arms are unrelated pointer types; casting one to the base lets the other convert.
      return dimension == 2 ? static_cast<const DataGridAdapter<T>*>(&linear2) : &linear3;
    case 6:
      return dimension == 2 ? static_cast<const DataGridAdapter<T>*>(&quadratic2) : &quadratic3;
    default:
      return nullptr;
  }
}

// The template bodies are visible only here, so a further T or D must be instantiated here to
// link.
template class ClassExplanatoryVariablesConstant<float>;
template class ClassExplanatoryVariablesConstant<double>;
template class ClassExplanatoryVariablesImpl<float, 2>;
template class ClassExplanatoryVariablesImpl<float, 3>;
template class ClassExplanatoryVariablesImpl<double, 2>;
template class ClassExplanatoryVariablesImpl<double, 3>;
template class ClassExplanatoryVariablesImpl2<float, 2>;
template class ClassExplanatoryVariablesImpl2<float, 3>;
template class ClassExplanatoryVariablesImpl2<double, 2>;
template class ClassExplanatoryVariablesImpl2<double, 3>;
template const DataGridAdapter<float>* DataGridAdapterFor<float>(int32_t, uint32_t);
template const DataGridAdapter<double>* DataGridAdapterFor<double>(int32_t, uint32_t);

}  // namespace qe_ns
