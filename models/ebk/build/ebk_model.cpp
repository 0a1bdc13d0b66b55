// The empirical Bayesian kriging object: construction, copies, the state
// stream that names a configured model, its save-set record, the worker caps
// and the small queries. The class template is instantiated here for both
// instances; the other members are instantiated where they are defined.
#include <cmath>
#include <string>

#include "models/ebk/build/ebk_model.h"
#include "models/ebk/fit/stream_check_values.h"
#include "qeengine/state_digest.h"
#include "runtime/load_constants.h"
#include "runtime/process_values.h"
#include "runtime/result_codes.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace qe_ns {

// The subset builder and the three storages are made here, so StreamSaverCheckVersionFunction,
// Register and MergeVariograms can use them without a null test.
template <class S, class B, int R, int D>
EmpiricalBayesianKriging<S, B, R, D>::EmpiricalBayesianKriging()
    : m_Subsets(std::make_unique<B>()),
      m_NeighborFinder(true),
      m_BinTableStorage(std::make_shared<ThreadFileStorage>()),
      m_WhiteningStorage(std::make_shared<ThreadFileStorage>()),
      m_ModelStorage(std::make_shared<ThreadFileStorage>()) {}

// The storages are shared pointers, so a copy reads the same bin tables, whitening states and
// models as its source, and whatever is written through one object's storage shows in the other.
// The subset builder has a single owner and is therefore duplicated.
template <class S, class B, int R, int D>
EmpiricalBayesianKriging<S, B, R, D>::EmpiricalBayesianKriging(const EmpiricalBayesianKriging& other)
    : EmpiricalBayesianKrigingBase(other),
      StatusSaver::StatusSaverFunctionality(other),
      m_pData(other.m_pData),
      m_dMaxSubsetExtent(other.m_dMaxSubsetExtent),
      m_dMaxSubsetExtent2(other.m_dMaxSubsetExtent2),
      m_OriginalDataBox{{other.m_OriginalDataBox[0][0], other.m_OriginalDataBox[0][1]},
                        {other.m_OriginalDataBox[1][0], other.m_OriginalDataBox[1][1]}},
      m_pExplanatoryFloat(other.m_pExplanatoryFloat),
      m_pExplanatoryDouble(other.m_pExplanatoryDouble),
      m_Subsets(std::make_unique<B>(*other.m_Subsets)),
      m_NeighborFinder(other.m_NeighborFinder),
      m_BinTableStorage(other.m_BinTableStorage),
      m_WhiteningStorage(other.m_WhiteningStorage),
      m_nExplanatoryCount(other.m_nExplanatoryCount),
      m_ModelStorage(other.m_ModelStorage) {}

// Assigns the same members as the copy constructor; a member added to the class has to be added to
// both. The subset builder is assigned by value into the one this object already owns, so the two
// objects never own the same builder.
template <class S, class B, int R, int D>
EmpiricalBayesianKriging<S, B, R, D>& EmpiricalBayesianKriging<S, B, R, D>::operator=(
    const EmpiricalBayesianKriging& other) {
  if (this == &other) return *this;
  EmpiricalBayesianKrigingBase::operator=(other);
  StatusSaver::StatusSaverFunctionality::operator=(other);
  m_pData = other.m_pData;
  m_dMaxSubsetExtent = other.m_dMaxSubsetExtent;
  m_dMaxSubsetExtent2 = other.m_dMaxSubsetExtent2;
  // A built-in array cannot be assigned as a whole, so the box goes over element by element.
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) m_OriginalDataBox[i][j] = other.m_OriginalDataBox[i][j];
  }
  m_pExplanatoryFloat = other.m_pExplanatoryFloat;
  m_pExplanatoryDouble = other.m_pExplanatoryDouble;
  *m_Subsets = *other.m_Subsets;
  m_NeighborFinder = other.m_NeighborFinder;
  m_BinTableStorage = other.m_BinTableStorage;
  m_WhiteningStorage = other.m_WhiteningStorage;
  m_nExplanatoryCount = other.m_nExplanatoryCount;
  m_ModelStorage = other.m_ModelStorage;
  return *this;
}

template <class S, class B, int R, int D>
EmpiricalBayesianKriging<S, B, R, D>::~EmpiricalBayesianKriging() = default;

// ---- state ---------------------------------------------------------------------------

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::getCurState(unsigned char (&digest)[16]) const {
  // The stream function also reads into the model and so cannot be const. The cast lets a const
  // model be digested and relies on the digest leaving the fields as they are.
  return MakeMD5(digest, const_cast<EmpiricalBayesianKriging&>(*this),
                 &EmpiricalBayesianKriging::StreamSaverCheckVersionFunction);
}

// One routine serves each mode of the stream, so the order of the calls is the format itself:
// moving or inserting a field changes both the digest and what older streams mean. The check calls
// compare a value with this object's own and end in kStreamMismatch, while the SaveLoad calls take
// the field itself.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size,
                                                                          int mode) {
  // The digest names the data set, which exists only after a Build.
  if (m_pData == nullptr) return kUnspecifiedError;
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  // The prior setting goes in as a fixed marker, not as a loadable field: a stream from a model
  // with the other setting is refused, not adopted.
  const uint8_t prior = UsePriorDistribution() ? 1 : 0;
  for (const uint8_t marker : {uint8_t{0x6D}, uint8_t{0x21}, uint8_t{0}, prior, uint8_t{1}}) {
    if (!StreamSaverCheckValue(marker, cursor, size, mode)) return kStreamMismatch;
  }
  uint8_t table[16];
  int code = m_pData->QueryMD5(table, true);
  if (code != kSuccess) return code;
  // On a read the stored digest is consumed, not compared: the stream names
  // the configuration, the key of Build names the data.
  if ((code = SaveLoadDigest(table, cursor, size, mode)) != kSuccess) return code;
  if ((code = m_NeighborFinder.CheckChange(cursor, size, mode)) != kSuccess) return code;
  if ((code = SaveLoadDouble(m_dMinWeightSum, cursor, size, mode)) != kSuccess) return code;
  if ((code = SaveLoadInt32(m_nTransformation, cursor, size, mode)) != kSuccess) return code;
  if ((code = SaveLoadInt32(m_nSemivariogramKind, cursor, size, mode)) != kSuccess) return code;
  // The flag travels as one byte, 0 or 1, and any nonzero byte becomes true.
  uint8_t explanatory = m_bExplanatoryVariables ? 1 : 0;
  if ((code = SaveLoadByte(explanatory, cursor, size, mode)) != kSuccess) return code;
  m_bExplanatoryVariables = explanatory != 0;
  if ((code = SaveLoadInt32(m_nTrendOrder, cursor, size, mode)) != kSuccess) return code;
  // The subset layout is compared and never loaded, so m_Subsets must already be set up like the
  // model that made the stream.
  if (!SaveLoadCheckInt32(static_cast<int32_t>(m_Subsets->SubsetSize()), cursor, size, mode)) return kStreamMismatch;
  // The instances describe their subsets differently here: the geodesic one by its core size, the
  // planar one by its counts of three-way and two-way splits.
  if constexpr (kGeodesic) {
    if (!StreamSaverCheckValue(cursor, size, m_Subsets->CoreSize(), mode)) return kStreamMismatch;
  } else {
    if (!StreamSaverCheckValue(cursor, size, mode, static_cast<uint32_t>(m_Subsets->ThreeWaySplits()),
                               static_cast<uint32_t>(m_Subsets->TwoWaySplits())))
      return kStreamMismatch;
  }
  if ((code = SaveLoadWord32(m_nSimulations, cursor, size, mode)) != kSuccess) return code;
  if ((code = SaveLoadInt32(m_nOutputType, cursor, size, mode)) != kSuccess) return code;
  // The output type must come first, because it decides whether a quantile or a threshold follows.
  // A parameter the output does not use stays out, so two prediction models that differ only in
  // m_dQuantile get the same digest.
  if (m_nOutputType == kOutputQuantileB || m_nOutputType == kOutputQuantileA) {
    if ((code = SaveLoadDouble(m_dQuantile, cursor, size, mode)) != kSuccess) return code;
  }
  if (m_nOutputType == kOutputProbabilityExceed || m_nOutputType == kOutputProbabilityNotExceed) {
    if ((code = SaveLoadDouble(m_dThreshold, cursor, size, mode)) != kSuccess) return code;
  }
  return kSuccess;
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file,
                                                    int64_t& offset, StatusSaver::Operation op) {
  using namespace StatusSaver;
  using namespace StatusSaver::PartNames;
  // Other operations are refused before the file or the offset is touched.
  if (op != kSave && op != kLoad) return false;
  const char prior = UsePriorDistribution() ? 1 : 0;
  const std::wstring base = name != nullptr ? name : L"";
  // The header parts run from left to right and stop at the first failure, so their order is the
  // record's layout. The checked parts hold the version and the prior setting, which ties a record
  // to models with the same prior setting.
  if (!RegisterInt32Checked(file, offset, kRegisterVersion, op) || !RegisterMarker(file, offset, op) ||
      !RegisterCharChecked(file, offset, 0, op) || !RegisterCharChecked(file, offset, prior, op) ||
      !RegisterCharChecked(file, offset, 1, op) || !RegisterTag(file, offset, kRegisterTag, op))
    return false;
  if (!m_BinTableStorage->Register((base + kDerivedName0).c_str(), file, offset, op)) return false;
  // The whitening part exists only with explanatory variables, and this record does not store that
  // flag. On a load m_bExplanatoryVariables must already be as it was at the save, or the count
  // and the models after it would be sought in the wrong place.
  if (m_bExplanatoryVariables && !m_WhiteningStorage->Register((base + kDerivedName2).c_str(), file, offset, op))
    return false;
  if (!RegisterInt32(file, offset, m_nExplanatoryCount, op)) return false;
  return m_ModelStorage->Register((base + kDerivedName1).c_str(), file, offset, op);
}

// ---- worker caps ---------------------------------------------------------------------

template <class S, class B, int R, int D>
double EmpiricalBayesianKriging<S, B, R, D>::InverseSquareFunction(double t, double a, double b, double c) {
  // The denominator is the parabola through 1/a at t = 0, 1/b at t = 1/2 and 1/c at t = 1, so the
  // result is exactly a, b and c at those points. At t = 1/2 the factor 4t(1 - t) is 1 and the two
  // end terms cancel, leaving 1/b.
  const double d = (1.0 / b - (1.0 / a + 1.0 / c) / 2.0) * (4.0 * t * (1.0 - t)) + (1.0 - t) / a + t / c;
  // A tiny, zero, negative or NaN denominator gives the largest 32-bit value, so there is no
  // division by zero and no negative cap.
  return d > 1.0 / 4294967295.0 ? 1.0 / d : 4294967295.0;
}

// Turns a point count into a worker cap: a curve that falls as the count grows, times a factor for
// the semivariogram kind, times the address space scale.
template <class S, class B, int R, int D>
uint32_t EmpiricalBayesianKriging<S, B, R, D>::GetMaxThreadsInternal(unsigned count, bool build) const {
  const double x = build ? count / 500.0 : count / 64.0;
  // The build curve passes through 6, 2 and 1 at counts 0, 250 and 500, the prediction curve
  // through 3, 1.75 and 1 at 0, 32 and 64. Beyond the last point both go on falling below 1.
  double f = build ? InverseSquareFunction(x, 6.0, 2.0, 1.0) : InverseSquareFunction(x, 3.0, 1.75, 1.0);
  switch (m_nSemivariogramKind) {
    case 1:
    case 3:
      f *= build ? 32.0 : 8.0 / 3.0;
      break;
    case 2:
    case 4:
      f *= build ? 16.0 : 8.0 / 3.0;
      break;
    case 6:
    case 7:
    case 9:
    case 10:
      f *= build ? 8.0 : 8.0 / 3.0;
      break;
    // These kinds keep the bare curve value, for a build and for a prediction.
    case 5:
    case 8:
    case 11:
      break;
    // Kind 0 and kinds above 11 get no cap.
    default:
      return 0xFFFFFFFFu;
  }
  f *= AddressSpaceScale::Instance().scale;
  // Tested before the cast, since converting a double outside the range of uint32_t is undefined.
  if (f > 4294967295.0) return 0xFFFFFFFFu;
  const uint32_t r = static_cast<uint32_t>(std::floor(f));
  // A curve value below 1 still leaves one worker.
  return r > 1 ? r : 1;
}

template <class S, class B, int R, int D>
uint32_t EmpiricalBayesianKriging<S, B, R, D>::GetMaxThreads() const {
  NeighboursSearchParam param;
  m_NeighborFinder.GetParam(&param);
  unsigned count = 64;
  // With the taper flag set, the count stays at 64 and maxNeighbours is not used. Otherwise the
  // limit holds per sector: 8 neighbours in 4 sectors count as 32, the curve gives 1.75, and kind
  // 1 allows 1.75 x 8/3 = 4.67, so 4 workers at scale 1.
  if ((param.flags & kNeighbourTaperFlag) == 0) {
    unsigned sectors = 1;
    if (param.sectorType == 1 || param.sectorType == 2) sectors = 4;
    if (param.sectorType == 3) sectors = 8;
    count = static_cast<unsigned>(param.maxNeighbours) * sectors;
  }
  return GetMaxThreadsInternal(count, false);
}

// A cross-validation row runs the same InPointFuncInternal as a prediction, so the same cap holds.
template <class S, class B, int R, int D>
uint32_t EmpiricalBayesianKriging<S, B, R, D>::GetCrossValidationMaxThreads() const {
  return GetMaxThreads();
}

// DoCrossValidationPrediction casts its status to the same Status type as InPointFunc, so both are
// made by one function. The caller owns the result, which may be null.
template <class S, class B, int R, int D>
sb_ns::BaseClassStatus* EmpiricalBayesianKriging<S, B, R, D>::CreateCrossValidationStatus() const {
  return CreateNeighborWeightsStatus();
}

// ---- small operations ----------------------------------------------------------------

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::CalculateNeighboursWeights(sb_ns::BaseClassStatus*, bool) {
  return false;
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsExplanatoryVariableVariablesSupported() {
  return false;
}

// Both quantile outputs share one result type and both probability outputs another; an unknown
// output gives -1.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetResultType() {
  switch (m_nOutputType) {
    case kOutputPrediction:
      return 0;
    case kOutputQuantileB:
    case kOutputQuantileA:
      return 1;
    case kOutputProbabilityExceed:
    case kOutputProbabilityNotExceed:
      return 2;
    case kOutputStandardError:
      return 3;
    default:
      return -1;
  }
}

// Hands out the member itself, so changes made through the pointer act on later predictions and on
// the state digest. It is valid only while the model lives.
template <class S, class B, int R, int D>
NeighbourFinderParam* EmpiricalBayesianKriging<S, B, R, D>::GetNeighborFinder(int) {
  return &m_NeighborFinder;
}

template <class S, class B, int R, int D>
const NeighbourFinderParam* EmpiricalBayesianKriging<S, B, R, D>::GetNeighborFinder(int) const {
  return &m_NeighborFinder;
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsSpheroidNeighborhood() const {
  return kGeodesic;
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsSpheroidNeighborhood(double& p0, double& p1, double& p2,
                                                                  double& p3) const {
  // The planar instance returns here and leaves the four outputs untouched. Entry 2 is skipped
  // below because it is the z scale that MergeVariograms passes to the merge.
  if (!IsSpheroidNeighborhood()) return false;
  p0 = m_dGeodesicParams[0];
  p1 = m_dGeodesicParams[1];
  p2 = m_dGeodesicParams[3];
  p3 = m_dGeodesicParams[4];
  return true;
}

// Only the geodesic QueryOriginalDataBox reads this box; the planar one asks the data set.
template <class S, class B, int R, int D>
void EmpiricalBayesianKriging<S, B, R, D>::SetOriginalDataBox2D(const double (*box)[2]) {
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) m_OriginalDataBox[i][j] = box[i][j];
  }
}

template <class S, class B, int R, int D>
void EmpiricalBayesianKriging<S, B, R, D>::NormalizeNuggetAndPartialSill(double& nugget, double& partialSill) {
  const double sum = nugget + partialSill;
  // False for a partial sill that is zero, negative, NaN or too small to change the sum, and the
  // model then becomes pure nugget, which also avoids 0/0. Otherwise nugget 1 and partial sill 3
  // become 0.25 and 0.75.
  if (sum > nugget) {
    nugget /= sum;
    partialSill = 1.0 - nugget;
  } else {
    nugget = 1.0;
    partialSill = 0.0;
  }
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsRequireSubsetLimit() const {
  return kGeodesic && m_nTrendOrder != 0;
}

// Kinds 3 to 5 are those whose partial sill ModelToDataUnits divides, wholly or in part, by L
// squared.
template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::RequireProjection() const {
  return kGeodesic && m_nSemivariogramKind >= 3 && m_nSemivariogramKind <= 5;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetExplanatoryVariablesMode() const {
  return kGeodesic && m_bExplanatoryVariables && m_nTrendOrder == 1 ? 1 : 0;
}

// Has to stay below the definitions above, because an explicit instantiation emits only the
// members whose bodies are visible at this point.
template class EmpiricalBayesianKriging<DataStorage2D, ::DataStorageConstructSubregions<DataStorage2D, 1, 2>, 1, 2>;
template class EmpiricalBayesianKriging<DataStorage3DGeodesic,
                                        ::DataStorageGeodesicConstructSubregions<DataStorage3DGeodesic, 1, 2>, 1, 2>;

// ---- the final classes ---------------------------------------------------------------

EmpiricalBayesianKriging_2D::EmpiricalBayesianKriging_2D() = default;
// The copies of the final classes go through the template's own: shared storages, separate subset
// builder.
EmpiricalBayesianKriging_2D::EmpiricalBayesianKriging_2D(const EmpiricalBayesianKriging_2D& other) = default;
EmpiricalBayesianKriging_2D& EmpiricalBayesianKriging_2D::operator=(const EmpiricalBayesianKriging_2D& other) = default;
EmpiricalBayesianKriging_2D::~EmpiricalBayesianKriging_2D() = default;

EmpiricalBayesianKriging_3D::EmpiricalBayesianKriging_3D() = default;
EmpiricalBayesianKriging_3D::EmpiricalBayesianKriging_3D(const EmpiricalBayesianKriging_3D& other) = default;
EmpiricalBayesianKriging_3D& EmpiricalBayesianKriging_3D::operator=(const EmpiricalBayesianKriging_3D& other) = default;
EmpiricalBayesianKriging_3D::~EmpiricalBayesianKriging_3D() = default;

}  // namespace qe_ns
