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
#include "models/ebk/fit/shared_simulations.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

int EbkFitSubregion(EbkSubregionModels<float>& models, LogBinTable& binTable, uint32_t simulationCount,
                    uint32_t effectiveSizeTarget, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                    int32_t transformMode, ContextSlot& slot, CancelPointer cancel, double binScale,
                    EbkVariogramKind<float> kind);

// The same fit without a transformation, shared with helper threads: the
// first fit and the draws run here, then this thread and any helper
// (EbkHelpSimulations) refit the simulated sets by index, and the records
// are made from the outcomes in index order, so they do not depend on which
// thread fitted what (EbkFitSubregion runs it without helpers). The bin
// table is left to the caller (EbkResidualLogBins).
int EbkFitSubregionShared(EbkSubregionModels<float>& models, uint32_t simulationCount, uint32_t effectiveSizeTarget,
                          EBK_DataBase<float>& data, const WhiteningState<float>& whitening, ContextSlot& slot,
                          CancelPointer cancel, EbkVariogramKind<float> kind, EbkFitShare& share);

// A helper's parts of a shared fit, each on its own copy of the subset
// (data and whitening made on slot as the owner made its own): decomposing
// the models the owner offered, and refitting simulated sets until none is
// left (the number refitted).
void EbkHelpDecompositions(EbkFitShare& share, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                           CancelPointer cancel);
uint32_t EbkHelpSimulations(EbkFitShare& share, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                        ContextSlot& slot, CancelPointer cancel, EbkVariogramKind<float> kind);

// The bin table of a fit without a transformation: the pairs of the
// trend-free residuals of the data, weight 1.
void EbkResidualLogBins(LogBinTable& binTable, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                        double binScale);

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
