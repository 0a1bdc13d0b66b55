// The closed vocabulary of typed fields that records of every record table
// carry, and the per-id schema of element widths and value ranges.
//
// A field id (0..74) fixes, once for the whole library, the element type of
// the field: a 32-bit or 64-bit signed integer, an unsigned byte, or a
// double. Tables, models and the host name data by id and value index, never
// by column position. -1 (kNoField) in an id list stands for no field.
//
// The schema is a constant table shared by all tables; FieldStorageBase, the
// base of every record table, answers questions about it. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qeengine/export.h"

namespace share_ns {

// One row of the schema. min and max hold the smallest and largest value of
// the element type in its own little-endian representation, in their first
// size bytes; the other bytes carry no meaning and are never read.
struct FieldRange {
  uint32_t size;
  unsigned char min[8];
  unsigned char max[8];
};

enum class FieldElementType { kInt32, kInt64, kByte, kDouble };

class QE_EXPORT FieldStorageBase {
 public:
  // The ids; the library refers to them by number, the names give the
  // meaning where the library fixes one.
  enum eFieldID : int32_t {
    kNoField = -1,
    kSourceId = 0,               // int32, source record identifier (k)
    kValue = 1,                  // measured value, one per variable (k)
    kRecordWeight = 2,           // record weight
    kRegressionExplanatory = 3,  // explanatory variables of regression data (k)
    kField4, kField5, kField6, kField7, kField8, kField9, kField10, kField11, kField12, kField13, kField14,
    kField15, kField16,
    kSecondValue = 17,           // value column of the internal tables and of the text dump
    kFirstValue = 18,
    kField19 = 19,
    kLongitude = 20,
    kLatitude = 21,
    kField22 = 22,               // int32
    kField23 = 23,               // int32
    kLinkIndex = 24,             // int64 link to an element of another structure
    kField25 = 25,               // int64
    kIncluded = 26,              // byte, inclusion flag of a cross-validation row
    kX = 27,
    kY = 28,
    kZ = 29,
    kMeasured = 30,
    kCount = 31,
    kPopulation = 32,
    kTime = 33,
    kObserved = 34,
    kWeight = 35,
    kExplanatory = 36,           // (k)
    kIndicator = 37,
    kConditionNumber = 38,
    kErrorUncertainty = 39,
    kR2 = 40,
    kLocalR2 = 41,
    kInfluence = 42,
    kPredicted = 43,
    kDensity = 44,
    kIndicatorPrediction = 45,
    kCoefficient = 46,
    kQuantile = 47,
    kQuantile2 = 48,
    kError = 49,
    kResidual = 50,
    kError2 = 51,
    kStandardError = 52,
    kStandardError2 = 53,
    kCoefficientStandardError = 54,
    kStandardizedError = 55,
    kStandardizedResidual = 56,
    kStandardizedError2 = 57,
    kCoefficientStandardizedError = 58,
    kDimensionlessError = 59,
    kDimensionlessError2 = 60,
    kSignificance = 61,
    kNormalScore = 62,
    kMoransI = 63,
    kGearysC = 64,
    kPValue = 65,
    kField66 = 66,
    kField67 = 67,               // int64
    kField68 = 68,               // int32
    kField69 = 69,               // int64
    kField70 = 70,               // int32
    kField71 = 71,               // int32
    kField72 = 72,               // int64
    kField73 = 73,               // int64
    kField74 = 74,
  };

  static constexpr uint32_t kFieldCount = 75;

  FieldStorageBase() = default;
  FieldStorageBase(const FieldStorageBase&) = default;
  FieldStorageBase& operator=(const FieldStorageBase&) = default;
  virtual ~FieldStorageBase();

  // True for 0..74.
  static constexpr bool IsFieldId(int64_t id) { return id >= 0 && id < kFieldCount; }
  // The element type of an id in 0..74.
  static constexpr FieldElementType ElementType(int32_t id) {
    if (id == 0 || id == 22 || id == 23 || id == 68 || id == 70 || id == 71) return FieldElementType::kInt32;
    if (id == 24 || id == 25 || id == 67 || id == 69 || id == 72 || id == 73) return FieldElementType::kInt64;
    if (id == 26) return FieldElementType::kByte;
    return FieldElementType::kDouble;
  }
  // Bytes per value of an id in 0..74: 1, 4 or 8.
  static constexpr uint32_t FieldSize(int32_t id) {
    switch (ElementType(id)) {
      case FieldElementType::kInt32: return 4;
      case FieldElementType::kByte: return 1;
      default: return 8;
    }
  }

  // The schema row of an id in 0..74 (the id is not tested).
  static const FieldRange& GetFieldRange(eFieldID id);
  // All 75 rows, indexed by id.
  static const FieldRange* FieldRangeSchema();
};

// The C++ type of one value of field id.
template <int id>
  requires(FieldStorageBase::IsFieldId(id))
using FieldValueType = std::conditional_t<
    FieldStorageBase::ElementType(id) == FieldElementType::kInt32, int32_t,
    std::conditional_t<FieldStorageBase::ElementType(id) == FieldElementType::kInt64, int64_t,
                       std::conditional_t<FieldStorageBase::ElementType(id) == FieldElementType::kByte, uint8_t,
                                          double>>>;

}  // namespace share_ns
