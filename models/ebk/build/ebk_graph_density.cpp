// The two diagnostic outputs of the empirical Bayesian model: the density of
// one semivariogram parameter and the density image of the mixture's curves
// at a location. Placeholders until the outputs land: every request is
// refused as not served.
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "runtime/result_codes.h"

namespace qe_ns {

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::BuildGraph(std::vector<std::pair<double, double>>&, const double*, unsigned,
                                                     const volatile int32_t&) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::FillDensities(double (*)[2], page_based_array<float, 16371>&,
                                                        std::vector<std::pair<double, double>>*,
                                                        std::vector<std::pair<double, double>>&,
                                                        const std::pair<unsigned, unsigned>&, const double*, bool,
                                                        const volatile int32_t&) {
  return kUnspecifiedError;
}

#define QE_EBK_GRAPH_MEMBERS(C)                                                                                   \
  template int C::BuildGraph(std::vector<std::pair<double, double>>&, const double*, unsigned,                    \
                             const volatile int32_t&);                                                            \
  template int C::FillDensities(double (*)[2], page_based_array<float, 16371>&,                                   \
                                std::vector<std::pair<double, double>>*, std::vector<std::pair<double, double>>&, \
                                const std::pair<unsigned, unsigned>&, const double*, bool, const volatile int32_t&);

QE_EBK_GRAPH_MEMBERS(EbkPlanar)
QE_EBK_GRAPH_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
