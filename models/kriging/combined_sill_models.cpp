/*
 * Describes the covariance between several variables as a sum of correlation models, each scaled
 * by its own matrix of sills. A pair of variables selects the sill, and the groups the two belong
 * to supply a spatial shift and the share of the nugget treated as micro-scale variation.
 * Evaluation derives shift and share first and then adds up the components. The evaluating methods
 * test neither variable indices nor null models, so Check should pass before they are used.
 */
#include "qeengine/combined_sill_models.h"

#include <cmath>
#include <utility>

#include "qeengine/stream_saver_keeper.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// A null model stays null, while a failed clone throws, so a copy cannot silently lose its model.
CovarianceModelComponent* CloneOrThrow(const CovarianceModelComponent* model) {
  if (model == nullptr) return nullptr;
  CovarianceModelComponent* copy = model->Clone();
  if (copy == nullptr) throw 1;
  return copy;
}

// Keeps loops inside the four-element arrays even when a count has not been through Check yet.
uint32_t Capped(uint32_t count) { return count < 4 ? count : 4; }

// A group index that names one of the four groups; anything else (the -1 of
// an unassigned variable) is read as a group without shift whose nugget is
// all measurement error, so no evaluation reads outside the arrays.
bool IsGroup(int32_t g) { return g >= 0 && g < 4; }

}  // namespace

// ---- SillModel ----

SillModel::SillModel() : SillModel(nullptr) {}

// Takes ownership of the model, which the destructor deletes. The sills start at zero, so the
// component adds nothing until they are set.
SillModel::SillModel(CovarianceModelComponent* owned) : model(owned) {
  for (auto& row : sill) {
    for (double& value : row) value = 0.0;
  }
}

SillModel::SillModel(const SillModel& other) : model(CloneOrThrow(other.model)) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) sill[i][j] = other.sill[i][j];
  }
}

SillModel& SillModel::operator=(const SillModel& other) {
  if (this == &other) return *this;
  // Cloning comes before the delete, so a throw leaves this object as it was.
  CovarianceModelComponent* copy = CloneOrThrow(other.model);
  delete model;
  model = copy;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) sill[i][j] = other.sill[i][j];
  }
  return *this;
}

// Leaves other without a model but with its sills. Being noexcept lets std::vector move components
// when it grows, where it would otherwise clone the models.
SillModel::SillModel(SillModel&& other) noexcept : model(std::exchange(other.model, nullptr)) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) sill[i][j] = other.sill[i][j];
  }
}

SillModel& SillModel::operator=(SillModel&& other) noexcept {
  if (this == &other) return *this;
  delete model;
  model = std::exchange(other.model, nullptr);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) sill[i][j] = other.sill[i][j];
  }
  return *this;
}

SillModel::~SillModel() { delete model; }

// Needs a non-null model, as do the piecewise methods below.
double SillModel::Variance(uint32_t i, uint32_t j, NuggetOptionEnum option, double w) const {
  return model->CorrelationAtZero(option, w) * sill[i][j];
}

bool SillModel::IsPieceWisePolynomialRepresentation() const {
  return model->IsPieceWisePolynomialRepresentation();
}

unsigned SillModel::GetnPieceWisePolynomials() const { return model->GetnPieceWisePolynomials(); }

void SillModel::QueryPieceWisePolynomials(uint32_t i, uint32_t j, double* breaks, unsigned* counts,
                                          double* coefficients) const {
  const unsigned pieces = model->GetnPieceWisePolynomials();
  // Cleared first, so a piece the model does not fill in adds nothing to the total below.
  for (unsigned p = 0; p < pieces; ++p) counts[p] = 0;
  model->QueryPieceWisePolynomials(breaks, counts, coefficients);
  unsigned total = 0;
  for (unsigned p = 0; p < pieces; ++p) total += counts[p];
  // The coefficients of the pieces lie one after another, so counts of 3 and 2 mean five values to
  // scale. The breaks are positions along the distance and do not change with the sill.
  for (unsigned k = 0; k < total; ++k) coefficients[k] *= sill[i][j];
}

void SillModel::AddState(StreamSaverKeeper* keeper) const {
  keeper->AddTag("SillModel");
  keeper->AddByte(1);
  if (model != nullptr) model->AddState(keeper);
  for (int i = 0; i < 4; ++i) {
    // Only the diagonal and the part below it are written, ten of the sixteen values.
    for (int j = 0; j <= i; ++j) keeper->AddDouble(sill[i][j]);
  }
}

// ---- CombinedSillModels ----

CombinedSillModels::CombinedSillModels() { Clear(); }

CombinedSillModels::CombinedSillModels(const CombinedSillModels& other)
    : singleShift(other.singleShift),
      nVariables(other.nVariables),
      nGroups(other.nGroups),
      components(other.components) {
  for (int k = 0; k < 4; ++k) {
    groupOfVariable[k] = other.groupOfVariable[k];
    measurementErrorPercent[k] = other.measurementErrorPercent[k];
  }
  for (int g = 0; g < 6; ++g) {
    shift[g][0] = other.shift[g][0];
    shift[g][1] = other.shift[g][1];
  }
}

CombinedSillModels& CombinedSillModels::operator=(const CombinedSillModels& other) {
  if (this == &other) return *this;
  // The components first: a failed clone throws before anything changes.
  std::vector<SillModel> copies(other.components);
  components = std::move(copies);
  for (int k = 0; k < 4; ++k) measurementErrorPercent[k] = other.measurementErrorPercent[k];
  singleShift = other.singleShift;
  // Nothing from here on can throw, so the assignment either completes or, if the copy above
  // failed, changes nothing.
  nVariables = other.nVariables;
  nGroups = other.nGroups;
  for (int k = 0; k < 4; ++k) groupOfVariable[k] = other.groupOfVariable[k];
  for (int g = 0; g < 6; ++g) {
    shift[g][0] = other.shift[g][0];
    shift[g][1] = other.shift[g][1];
  }
  return *this;
}

CombinedSillModels::~CombinedSillModels() = default;

void CombinedSillModels::Clear() {
  singleShift = false;
  nVariables = 0;
  nGroups = 0;
  for (int k = 0; k < 4; ++k) {
    groupOfVariable[k] = -1;
    // At 100 percent the nugget is all measurement error, so PairMicroScaleWeight gives 0 until a
    // group is given another value.
    measurementErrorPercent[k] = 100.0;
  }
  components.clear();
  for (auto& pair : shift) {
    pair[0] = 0.0;
    pair[1] = 0.0;
  }
}

// With singleShift, one shift serves any pair in either order. Otherwise it is the shift of j's
// group minus that of i's: (1, 2) for i and (4, 6) for j give (3, 4), and swapping the variables
// reverses the sign. Variables of one group get zero.
void CombinedSillModels::PairShift(uint32_t i, uint32_t j, double* shiftOut) const {
  if (singleShift) {
    shiftOut[0] = shift[0][0];
    shiftOut[1] = shift[0][1];
    return;
  }
  const int32_t gi = groupOfVariable[i];
  const int32_t gj = groupOfVariable[j];
  const double zero[2] = {0.0, 0.0};
  const double* si = IsGroup(gi) ? shift[gi] : zero;
  const double* sj = IsGroup(gj) ? shift[gj] : zero;
  shiftOut[0] = sj[0] - si[0];
  shiftOut[1] = sj[1] - si[1];
}

// The part of the nugget that is not measurement error: 75 percent gives 0.25. It applies only
// within one group; variables of different groups share no micro-scale part.
double CombinedSillModels::PairMicroScaleWeight(uint32_t i, uint32_t j) const {
  if (singleShift) return 0.0;
  const int32_t gi = groupOfVariable[i];
  if (gi != groupOfVariable[j] || !IsGroup(gi)) return 0.0;
  return 1.0 - measurementErrorPercent[gi] / 100.0;
}

// The covariance of the pair at zero distance, without any shift.
double CombinedSillModels::Variance(uint32_t i, uint32_t j, NuggetOptionEnum option) const {
  const double w = PairMicroScaleWeight(i, j);
  double sum = 0.0;
  for (const SillModel& component : components) sum += component.Variance(i, j, option, w);
  return sum;
}

// A sum of several components has no single list of pieces here, so only a lone component
// qualifies. The two methods below read just the first component, so ask this one before relying
// on them.
bool CombinedSillModels::IsPieceWisePolynomialRepresentation() const {
  return components.size() == 1 && components[0].IsPieceWisePolynomialRepresentation();
}

unsigned CombinedSillModels::GetnPieceWisePolynomials() const {
  return components.empty() ? 0u : components[0].GetnPieceWisePolynomials();
}

void CombinedSillModels::QueryPieceWisePolynomials(uint32_t i, uint32_t j, double* breaks, unsigned* counts,
                                                   double* coefficients) const {
  // Without components the output arrays are left as they were.
  if (!components.empty()) components[0].QueryPieceWisePolynomials(i, j, breaks, counts, coefficients);
}

double CombinedSillModels::Semivariogram(uint32_t i, uint32_t j, const double* lag, double w) const {
  double sum = 0.0;
  for (const SillModel& component : components) {
    // A sill of 2 with a correlation of 0.25 contributes 2 * 0.75 = 1.5. The lag is used as given;
    // unlike CovarianceBetween, no pair shift is taken off.
    sum += component.sill[i][j] * (1.0 - component.model->Correlation(lag, NuggetOptionNone, w));
  }
  return sum;
}

double CombinedSillModels::CovarianceBetween(uint32_t i, uint32_t j, const double* lag,
                                             NuggetOptionEnum option) const {
  double s[2];
  PairShift(i, j, s);
  // Subtracting the shift moves the centre of the covariance to lag = shift: a lag of (5, 5) with
  // a shift of (3, 4) is evaluated at (2, 1).
  const double shifted[2] = {lag[0] - s[0], lag[1] - s[1]};
  return Covariance(i, j, shifted, option, PairMicroScaleWeight(i, j));
}

bool CombinedSillModels::IsIsotropicPair(uint32_t i, uint32_t j, int32_t arg) const {
  const double zero[2] = {0.0, 0.0};
  const int32_t gi = groupOfVariable[i];
  const int32_t gj = groupOfVariable[j];
  const double* si = IsGroup(gi) ? shift[gi] : zero;
  const double* sj = IsGroup(gj) ? shift[gj] : zero;
  // Unequal shifts move the centre away from zero lag, so the value would depend on direction even
  // with isotropic models. The comparison is exact, and a variable without a group counts as
  // unshifted.
  if (si[0] != sj[0] || si[1] != sj[1]) return false;
  for (const SillModel& component : components) {
    if (!component.model->IsIsotropic(arg)) return false;
  }
  return true;
}

int32_t CombinedSillModels::FindFirstWithoutRange() const {
  for (size_t k = 0; k < components.size(); ++k) {
    if (components[k].model->GetRangeKind() == 0) return static_cast<int32_t>(k);
  }
  return -1;
}

// Raises the nugget sill of a variable to at least a thousandth of its total variance: with a
// variance of 50, a nugget sill of 0.01 becomes 0.05. Larger sills and the sills between different
// variables are not touched.
void CombinedSillModels::ApplyNuggetFloor() {
  const int32_t k = FindFirstWithoutRange();
  // Without a nugget-like component there is nothing to raise.
  if (k < 0) return;
  SillModel& nugget = components[static_cast<size_t>(k)];
  for (uint32_t v = 0; v < Capped(nVariables); ++v) {
    // The total includes the nugget's own sill as it was before being raised.
    const double floor = 0.001 * Variance(v, v, NuggetOptionNone);
    if (floor > nugget.sill[v][v]) nugget.sill[v][v] = floor;
  }
}

int CombinedSillModels::Check() const {
  // The counts are tested first because the loops below use them to index fixed-size arrays.
  if (nVariables > kMaxCokrigingVariables || nGroups > kMaxCokrigingVariables) return kInputValueOutOfRange;
  for (uint32_t v = 0; v < nVariables; ++v) {
    if (groupOfVariable[v] < 0 || static_cast<uint32_t>(groupOfVariable[v]) >= nGroups) {
      return kInputValueOutOfRange;
    }
  }
  for (uint32_t g = 0; g < nGroups; ++g) {
    const double p = measurementErrorPercent[g];
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(p >= 0.0 && p <= 100.0)) return kInputValueOutOfRange;
    if (!std::isfinite(shift[g][0]) || !std::isfinite(shift[g][1])) return kInputValueOutOfRange;
  }
  for (const SillModel& component : components) {
    // The null test has to come first, since the second condition calls the model.
    if (component.model == nullptr || !component.model->IsAllParametersDefined()) return kInputValueOutOfRange;
    for (uint32_t i = 0; i < nVariables; ++i) {
      for (uint32_t j = 0; j < nVariables; ++j) {
        if (!std::isfinite(component.sill[i][j])) return kInputValueOutOfRange;
      }
    }
  }
  return kSuccess;
}

void CombinedSillModels::AddState(StreamSaverKeeper* keeper) const {
  keeper->AddTag("CombinedSillModels");
  keeper->AddByte(1);
  keeper->AddByte(singleShift ? 1 : 0);
  keeper->AddInt32(nVariables);
  keeper->AddInt32(nGroups);
  // An unassigned group of -1 is stored as its unsigned bit pattern, 0xFFFFFFFF.
  for (uint32_t v = 0; v < Capped(nVariables); ++v) keeper->AddInt32(static_cast<uint32_t>(groupOfVariable[v]));
  for (const SillModel& component : components) component.AddState(keeper);
  for (uint32_t g = 0; g < Capped(nGroups); ++g) keeper->AddDouble(measurementErrorPercent[g]);
  for (uint32_t g = 0; g < Capped(nGroups); ++g) {
    keeper->AddDouble(shift[g][0]);
    keeper->AddDouble(shift[g][1]);
  }
}

}  // namespace qe_ns
