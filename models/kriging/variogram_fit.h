// The fit behind KrigingVariography2D: discovery of the free non-linear
// parameters of a model and their integer lattices, the translation between
// lattice points and models, and the order of the whole fit (lattice search
// over the non-linear parameters, sill least squares at every point, the
// nugget floor).
//
// A Geostat2VariogramFit lives for one fit; it borrows its sill fitter and
// runs on the caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/kriging/sill_fitter.h"
#include "qeengine/combined_sill_models.h"
#include "qeengine/empirical_variograms.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

// One free non-linear parameter and its lattice. The value at index i is
// first + i step (types 0 and 1) or first step^i (type 2).
struct LatticeParameter {
  int32_t type = 1;  // 0: linear and periodic; 1: linear; 2: geometric
  double first = 0.0;
  double last = 0.0;
  int32_t coarseLevels = 0;  // a: the coarse scan has 2^a intervals
  int32_t fineLevels = 0;    // b: each refined by 2^b
  int32_t lowIndex = 0;
  int32_t highIndex = 0;
  int32_t scanStart = 0;
  int32_t scanEnd = 0;
  int32_t scanStep = 0;
  double step = 0.0;

  // N = 2^(a + b) indices (N + 1 for types 1 and 2), the coarse scan every
  // 2^b, and the step.
  void SetUpAxis();
  double ValueAt(int32_t index) const;
  // The same line or curve between the lattice indices (pow for type 2).
};

// The number of lattice levels between x and y at a ratio of 1.01: 0 when
// they are equal, else enough that 2^levels steps of the ratio cover them.
int32_t LatticeLevels(double x, double y);

// The floor of range and shift lattices (bit pattern 0x080FFFFFE0000000).
inline constexpr double kLatticeFloor = 7.571533540168764e-270;

// The whole fit. The cancel flag is read before every lattice point.
class Geostat2VariogramFit {
 public:
  Geostat2VariogramFit(SillFitter* fitter, const CombinedSillModels& input, double minRange, double maxRange);

  // 0 with fittedModel set, or the codes of KrigingVariography2D.
  int32_t Fit(CancelPointer cancel);

  // target null: lists the free parameters (scan). Otherwise writes into
  // target a copy of inputModel whose free parameters take the lattice
  // values at indices (apply); 23 when the point breaks the range ratio.
  int32_t ScanOrApply(CombinedSillModels* target, const int32_t* indices);
  // The misfit of a lattice point (+infinity for a point that breaks the
  // range ratio) and, when out is given, its model.
  int32_t EvaluateLatticePoint(double* misfit, CombinedSillModels* out, const int32_t* indices);
  // Maps a point whose minor range is longer than its major one onto the
  // equivalent point with the two exchanged and the azimuth turned by 90
  // degrees.
  void CanonicalisePoint(int32_t* indices) const;
  // Moves coarse levels to fine ones until the coarse scan has at most 2^12
  // cells (or every parameter is down to one coarse level).
  void ApplyLevelBudget();

  double maxRangeRatio = 3.0;
  double rangeScale = 1.0;
  double minRange;
  double maxRange;
  SillFitter* fitter;
  CombinedSillModels inputModel;
  CombinedSillModels fittedModel;
  std::vector<LatticeParameter> parameters;
  std::vector<std::array<int32_t, 3>> anisotropyTriples;  // major, minor, azimuth
  size_t evaluations = 0;  // sill fits run

 private:
  int32_t AddRangeParameter();
  bool NuggetFloorApplies() const;
};

// Checks the set and the model (code 8 for what cannot be fitted), then fits.
// On 0 *fitted holds the model. evaluations (may be null) receives the number
// of sill fits run.
int32_t FitVariogramModel(const Geostat2EmpiricalVariogramsBase<2>& variograms, const CombinedSillModels& initial,
                          double minRange, double maxRange, CancelPointer cancel, CombinedSillModels* fitted,
                          size_t* evaluations);

}  // namespace qe_ns
