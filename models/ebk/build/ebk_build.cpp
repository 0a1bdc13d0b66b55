// The build of the empirical Bayesian model.
#include "models/ebk/build/ebk_model.h"
#include "runtime/result_codes.h"

namespace qe_ns {

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::Build(S*, const volatile int32_t&, share_ns::ProgressBar*) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::TaskTestSubregion(ThreadDataTestSubregion&,
                                                                const volatile int32_t* volatile&) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::TaskBuildSubregion(ThreadDataBuildSubregion&,
                                                                 const volatile int32_t* volatile&) {
  return kUnspecifiedError;
}

#define QE_EBK_BUILD_MEMBERS(C)                                                                           \
  template int C::Build(C::Storage*, const volatile int32_t&, share_ns::ProgressBar*);                    \
  template int32_t C::TaskTestSubregion(C::ThreadDataTestSubregion&, const volatile int32_t* volatile&);  \
  template int32_t C::TaskBuildSubregion(C::ThreadDataBuildSubregion&, const volatile int32_t* volatile&);

QE_EBK_BUILD_MEMBERS(EbkPlanar)
QE_EBK_BUILD_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
