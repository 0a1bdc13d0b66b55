/*
 * Maps the ids of the cross-validation result table to constant texts and string-table
 * identifiers. Two tables built at compile time, one for columns and one for summary numbers, are
 * indexed directly by id, while a switch covers the sparse row status codes. The lookups check the
 * range first, so an id outside a table gives an empty string or 0 and never a null pointer.
 */
#include "framework/cross_validation_vocabulary.h"

#include <array>
#include <cstddef>

namespace qe_ns {

namespace {

struct Text {
  const wchar_t* short_name;
  uint32_t caption;
};

// The index is the column id, so an entry must stay at its place. The loop first gives each id an
// empty string, because value initialization alone would leave short_name null for ids without an
// entry, such as 1 to 19.
constexpr std::array<Text, cv_column::kCount> MakeColumns() {
  std::array<Text, cv_column::kCount> t{};
  for (auto& e : t) e = {L"", 0};
  t[0] = {L"Source_ID", 1282};
  t[20] = {L"Longitude", 0};
  t[21] = {L"Latitude", 0};
  t[26] = {L"Included", 1201};
  t[27] = {L"X", 1202};
  t[28] = {L"Y", 1203};
  t[29] = {L"Z", 1299};
  t[30] = {L"Measured", 1204};
  t[31] = {L"Count", 1268};
  t[32] = {L"Population", 1269};
  t[33] = {L"Time", 1272};
  t[34] = {L"Observed", 1276};
  t[35] = {L"Weight", 1232};
  t[36] = {L"Expl", 1273};
  t[37] = {L"Indicator", 1205};
  t[38] = {L"Cond", 1249};
  t[39] = {L"ErrorUncrt", 1264};
  t[40] = {L"R2", 1274};
  t[41] = {L"LocalR2", 1277};
  t[42] = {L"Influence", 1281};
  t[43] = {L"Predicted", 1206};
  t[44] = {L"Density", 1234};
  t[45] = {L"Prediction", 1207};
  t[46] = {L"Coef", 1271};
  t[47] = {L"Quantile", 1208};
  t[48] = {L"Quantile", 1209};
  t[49] = {L"Error", 1210};
  t[50] = {L"Residual", 1278};
  t[51] = {L"Error", 1211};
  t[52] = {L"StdError", 1212};
  t[53] = {L"StdError", 1213};
  t[54] = {L"StdErrC", 1275};
  t[55] = {L"Stdd_Error", 1214};
  t[56] = {L"StdResid", 1279};
  t[57] = {L"Stdd_Error", 1215};
  t[58] = {L"StdResC", 1280};
  t[59] = {L"_", 1216};
  t[60] = {L"_", 1217};
  t[61] = {L"Signif", 1218};
  t[62] = {L"NormValue", 1219};
  t[63] = {L"Moran", 1241};
  t[64] = {L"Geary", 1243};
  t[65] = {L"P_Value", 1239};
  return t;
}

// Positional as well: the order must follow the cv_number ids, for example index 4 is
// kRootMeanSquare. Inserting an entry in the middle would shift the ids after it.
constexpr std::array<Text, 15> kNumbers = {{
    {L"Count", 1224},
    {L"Mean", 1225},
    {L"LeastSquares", 1237},
    {L"Likelihood", 1236},
    {L"RootMeanSquare", 1226},
    {L"MeanStandardized", 1227},
    {L"RootMeanSquareStandardized", 1228},
    {L"Indicator", 1229},
    {L"IsExceed", 1230},
    {L"AverageStandardError", 1231},
    {L"IntegralSquareEstimatedDensity", 1238},
    {L"GlobalMoransIIndex", 1245},
    {L"GlobalMoransIPValue", 1246},
    {L"GlobalGearysCIndex", 1247},
    {L"GlobalGearysCIndexPValue", 1248},
}};

constexpr std::array<Text, cv_column::kCount> kColumns = MakeColumns();

}  // namespace

// Short names are not unique: ids 47 and 48 both give "Quantile" and differ only in their
// captions, so a name can't be turned back into an id.
const wchar_t* ColumnShortName(int32_t id) {
  if (id < 0 || id >= cv_column::kCount) return L"";
  return kColumns[static_cast<size_t>(id)].short_name;
}

uint32_t ColumnCaptionId(int32_t id) {
  if (id < 0 || id >= cv_column::kCount) return 0;
  return kColumns[static_cast<size_t>(id)].caption;
}

const wchar_t* NumberShortName(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(kNumbers.size())) return L"";
  return kNumbers[static_cast<size_t>(id)].short_name;
}

uint32_t NumberCaptionId(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(kNumbers.size())) return 0;
  return kNumbers[static_cast<size_t>(id)].caption;
}

// A row still marked kRowNotPredicted (255) takes the default branch and gets 0.
uint32_t StatusCaptionId(uint32_t status) {
  switch (status) {
    case 0: return 1220;    // "Yes"
    case 3: return 1223;    // "Overfilling"
    case 6: return 1221;    // "Not enough neighbors"
    case 7:
    case 10: return 1222;   // "Unstable estimation"
    case 36: return 1270;   // "Problem with data transformation"
    case 37: return 1253;   // "Barrier too complex"
    case 39: return 1252;   // "Not enough data"
    case 46: return 1235;   // "Large condition number"
    case 202: return 1300;  // "Invalid coordinates"
    case 207: return 1303;  // "Neighborhood too large"
    default: return 0;
  }
}

}  // namespace qe_ns
