// The model fit of one data subset: the configured kind is fitted to the
// data by the lattice search; then, simulationCount times, a data set is
// simulated from that fit, refitted the same way, and weighted by the
// likelihood of the real data under the refitted model. Every refitted model
// is appended to the subset's record with its normalised weight (and its
// curve and trend coefficients when the data are transformed), and the
// subset's log-bin table is refilled with the empirical semivariogram cloud.
//
// All work is single precision on the given slot through the memoised
// operations. The random stream is seeded from the simulation count only
// (simulationCount XOR 12345, 12345 for 0) and freed on every exit, so equal
// inputs give bit-identical records. With
// QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION every model weighs 1.
//
// Codes: 0; 33 (mode 2 and a value not above 0, before any fit); 73 (a
// fitted model's covariance has no decomposition, a trend solve fails, the
// points have fewer than three distinct pair distances for a range axis, the
// residuals vanish, or every weight is zero); 25 on cancel (before every
// simulation and every model of the bin fill, and inside the search); any
// other code of the search, a builder or a simulation. On a code other than
// 0 the records appended so far stay, unnormalised. Exceptions of the
// operations pass to the caller.
#pragma once

#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

int EbkFitSubregion(EbkSubregionModels<float>& models, LogBinTable& binTable, uint32_t simulationCount,
                    uint32_t effectiveSizeTarget, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                    int32_t transformMode, ContextSlot& slot, CancelPointer cancel, double binScale,
                    EbkVariogramKind<float> kind);

// Chooses the lattice axes of the kind (and the transform) and fits one
// data set into fit.
int FitByLatticeSearch(EbkModelFit& fit, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                       bool transform, bool logarithmic, const EbkVariogramKind<float>& kind, ContextSlot& slot,
                       CancelPointer cancel);

// Adds every point pair (i, j < i) of the values z to the bin of its
// distance times scale: (z_j - z_i)² / 2 · weight to the sum, weight to the
// weight.
void AccumulateLogBinPairs(LogBinTable& table, const SharedMatrix& coordinates, const SharedMatrix& z, double scale,
                           float weight);

}  // namespace qe_ns
