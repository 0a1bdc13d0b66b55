/*
 * Special members of the two-dimensional variogram set: a new set has zero variables, a state
 * CheckEmpiricalVariograms rejects, and copying goes member by member.
 */
#include "qeengine/empirical_variograms.h"

namespace qe_ns {

Geostat2EmpiricalVariogramsBase<2>::Geostat2EmpiricalVariogramsBase() : nVariables(0) {}

Geostat2EmpiricalVariogramsBase<2>::Geostat2EmpiricalVariogramsBase(const Geostat2EmpiricalVariogramsBase&) = default;

Geostat2EmpiricalVariogramsBase<2>& Geostat2EmpiricalVariogramsBase<2>::operator=(
    const Geostat2EmpiricalVariogramsBase&) = default;

Geostat2EmpiricalVariogramsBase<2>::~Geostat2EmpiricalVariogramsBase() = default;

}  // namespace qe_ns
