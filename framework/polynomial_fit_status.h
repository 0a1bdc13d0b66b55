// GPI2Status: the per-thread working object of a polynomial fit (the
// global polynomial model's GPI2::Status).
//
// A status holds the buffers that one thread needs to build basis rows,
// evaluate the fitted polynomial and its variance factor, and solve normal
// equations: the powers of the scaled coordinates (px, py), the basis row r,
// two work vectors (u, t), the eigen-decomposition workspace, and a work fit
// state that Solve decomposes and a leave-one-out refit accumulates into.
// Prepare sizes them once for a (power, term count) pair; a prepared status
// allocates nothing.
//
// Created by a model for a caller who owns it and deletes it through the
// virtual destructor; used by one thread at a time.
#pragma once

#include <cstdint>

#include "framework/polynomial_fit_state.h"
#include "qeengine/base_class_status.h"

namespace qe_ns {

class JacobiWorkspace;

class GPI2Status : public sb_ns::BaseClassStatus {
 public:
  GPI2Status() = default;
  ~GPI2Status() override;

  // Nothing when already prepared for (power, terms). Otherwise marks the
  // status unprepared, creates the workspace when there is none, reallocates
  // px and py to power + 1 doubles and r, u, t to `terms` doubles, prepares
  // the work fit state and the workspace's scratch for `terms` terms, and
  // records the pair. False when power is negative, terms is below 1 or any
  // allocation fails.
  bool Prepare(int32_t power, int32_t terms);

  // Solves the normal equations of fit (prepared for the same term count as
  // this status) into fit's s, lambda, v and c through the eigen-
  // decomposition of their unit-diagonal scaled form. fit's w, a and b are
  // left as they were unless fit is this status's own work state.
  // 0; 10 when a diagonal entry over w is below the smallest normal double or
  // the scaled system is not finite; 3 when the decomposition does not
  // converge; 46 when the largest eigenvalue times ratio is not below the
  // smallest. The coefficients are valid only after 0.
  int Solve(PolynomialFitState& fit, double ratio);

  int32_t prepared_power = -1;
  int32_t prepared_terms = -1;
  JacobiWorkspace* workspace = nullptr;
  double* px = nullptr;
  double* py = nullptr;
  double* r = nullptr;
  double* u = nullptr;
  double* t = nullptr;
  PolynomialFitState work;

 private:
  void ReleaseVectors();
};

}  // namespace qe_ns
