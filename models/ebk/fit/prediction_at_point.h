// The empirical Bayesian prediction of one location: each merged model
// kriges the location (trend or regression form), giving one normal
// component on its working scale, and the weighted mixture of the
// components answers the request: value, standard error, probabilities of
// a threshold, two quantiles.
//
// Modes: 0 the values themselves, 1 the values through each model's
// normal-score curve, 2 their logarithms through it. On a transformed scale
// the value and the standard error carry 256 paired draws of the fixed
// standard normal table back through each model's curve, so a request
// always gives the same answer.
//
// Pairings: the trend form in modes 1 and 2 turns the data base's values
// (data units) into each model's normal scores and kriges those with the
// common trend removed; the component then holds the scores' own trend
// estimate, so no offset is added afterwards. The regression form needs a
// model's curve and coefficients, which mode 0 does not have: it is refused
// with 1.
//
// Nothing is kept between calls; the data base and the models are not
// changed; the results are written only when the prediction succeeds.
#pragma once

#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/prediction_records.h"

namespace qe_ns {

// n >= 1 models; location has the data base's coordinate count. 0; 1 for a
// mode outside 0-2, the regression form in mode 0 or a regression model
// without its terms or coefficients; the whitening's 6 or
// 206; 33 for a value not above 0 in mode 2; 2 when the standard normal
// table cannot be built. Engine exceptions pass.
int EbkPredictAtPoint(EmpiricalBayesianKrigingResults& results, const DataGridAdapter<double>* adapter, uint32_t n,
                      const EbkMergedModel* models, const EBK_DataBase<double>& dataBase, const SharedMatrix& location,
                      int32_t mode, int32_t kind, bool regressionForm, bool addNugget, const ContextSlotHolder& holder);

}  // namespace qe_ns
