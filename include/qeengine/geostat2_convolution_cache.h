// qe_ns::Geostat2ConvolutionCache: covariances between the polygons of areal
// data sets, from the distribution of the lag vectors between their cells.
//
// For each pair of polygons the lags are found once, by a two-dimensional
// FFT correlation of their masks (cell counts and weight products at every
// offset), and kept as three record lists in paged temporary files: the
// weighted lag vectors, the weighted distances (sorted, equal distances
// merged) and the cumulative distance moments M0..M5. A covariance is then a
// weighted sum over the lags (anisotropic models), over the distances
// (isotropic ones) or a few differences of moments (one piecewise-polynomial
// component with a range). The spectrum of each polygon is kept per
// transform size, in the precision T (the transforms themselves run in
// double, so that cell counts stay exact enough for the test that decides
// whether an offset exists). Nothing is evicted; Reset empties the cache.
//
// Table index t >= 0 names the t-th data set given to Reset, a negative one
// the extra data set. The static operations take the pair of caches of a
// prediction status: caches[0] serves pairs whose table indices are both
// 0 or more, caches[1] pairs with a negative index.
//
// Thread safety: any number of threads may share one cache. A lookup and
// the computation of a missing pair run under the cache's lock, so every
// pair and spectrum is computed once; the sums read the record lists under
// a shared lock that only the short append of a new pair excludes. Reset,
// Rebind, copying and destruction exclude every other use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/geostat_data_grid.h"

namespace qe_ns {

// The key of one polygon's spectra at one transform size.
struct QE_EXPORT ConvolutionPolygonKey {
  uint32_t sizeX;
  uint32_t sizeY;
  int32_t table;
  int64_t record;
  // CRC-32C over the words table, record (low, high), sizeX, sizeY.
  operator unsigned int() const;
  bool operator==(const ConvolutionPolygonKey& other) const {
    return sizeX == other.sizeX && sizeY == other.sizeY && table == other.table && record == other.record;
  }
};

// The key of a pair of polygons; pairs of one table are kept as (larger
// record, smaller record).
struct QE_EXPORT ConvolutionPairKey {
  int32_t tableA;
  int32_t tableB;
  int64_t recordA;
  int64_t recordB;
  // CRC-32C over the six words in field order.
  operator unsigned int() const;
  bool operator==(const ConvolutionPairKey& other) const {
    return tableA == other.tableA && tableB == other.tableB && recordA == other.recordA && recordB == other.recordB;
  }
  // The stored order of the pair (A, B).
  static ConvolutionPairKey Canonical(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB);
};

struct ConvolutionLagRecord {
  double weight;
  double dx;  // position in B minus position in A
  double dy;
};
struct ConvolutionDistanceRecord {
  double weight;
  double distance;
};
struct ConvolutionMomentRecord {
  double distance;
  double m[6];  // sum over distance records 0..k of weight x distance^j
};
static_assert(sizeof(ConvolutionLagRecord) == 24);
static_assert(sizeof(ConvolutionDistanceRecord) == 16);
static_assert(sizeof(ConvolutionMomentRecord) == 56);

// [first, end) of a pair's records in each list.
struct ConvolutionPairEntry {
  int64_t lags[2];
  int64_t distances[2];
  int64_t moments[2];
};

template <class T>
class QE_EXPORT Geostat2ConvolutionCache {
 public:
  using HashPolygonKey = ConvolutionPolygonKey;
  using HashKey = ConvolutionPairKey;
  using DataSets = std::vector<const GeostatDataGrid<2>*>;
  struct Complex {
    T re;
    T im;
  };

  Geostat2ConvolutionCache();
  // Copies the data-set pointers, both maps and the stores (own files);
  // throw the integer 1 when a store cannot be copied.
  Geostat2ConvolutionCache(const Geostat2ConvolutionCache& other);
  Geostat2ConvolutionCache& operator=(const Geostat2ConvolutionCache& other);
  ~Geostat2ConvolutionCache();

  // Binds the cache to the data sets (borrowed) and empties it; false when
  // a store cannot be reopened.
  bool Reset(const DataSets& dataSets, const GeostatDataGrid<2>* extraDataSet);
  // Points the cache at other data sets of the same content (a deep copy of
  // its owner), keeping every entry.
  void Rebind(const DataSets& dataSets, const GeostatDataGrid<2>* extraDataSet);

  // The ranges of the pair's records, computed when missing. False for a
  // null cache, a table index outside the data sets, or a failed
  // computation (nothing is inserted then).
  static bool FindOrComputePair(Geostat2ConvolutionCache* const caches[2], int32_t tableA, int64_t recordA,
                                int32_t tableB, int64_t recordB, ConvolutionPairEntry& entry);

  // The covariance of two polygons of variables max(tableA, 0) and
  // max(tableB, 0) under the model, scaled and shifted (the larger of the
  // result and result x scale + shift when they differ from 1 and 0), with
  // the nugget sill added once for a polygon with itself. A model without
  // component gives shift. False as FindOrComputePair.
  static bool AreaCovariance(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB,
                             Geostat2ConvolutionCache* const caches[2], const CombinedSillModels& model, double scale,
                             double shift, double& result);
  static bool AreaVariance(int32_t table, int64_t record, Geostat2ConvolutionCache* const caches[2],
                           const CombinedSillModels& model, double scale, double shift, double& result);
  // The covariance of polygon `record` of data set `data` (variable
  // max(table, 0)) and the point: the weighted mean over the cells with a
  // non-zero last mask value. False on a store failure.
  static bool AreaPointCovariance(int32_t table, const double* point, int64_t record, const GeostatDataGrid<2>& data,
                                  const CombinedSillModels& model, double& result);

  // The records of a found pair (for checks and measurements).
  bool ReadPair(const ConvolutionPairEntry& entry, std::vector<ConvolutionLagRecord>* lags,
                std::vector<ConvolutionDistanceRecord>* distances, std::vector<ConvolutionMomentRecord>* moments) const;
  size_t PairCount() const;
  size_t SpectrumCount() const;
  // Bytes held by the four record lists.
  int64_t StoredBytes() const;

  // The transform length of an axis whose two polygons span eA and eB
  // cells: 1 when eA + eB - 1 is 1, else the next power of two.
  static uint32_t TransformLength(int64_t eA, int64_t eB);

 private:
  struct KeyHash {
    template <class K>
    size_t operator()(const K& key) const {
      return static_cast<unsigned int>(key);
    }
  };
  using SpectrumStore = share_ns::FileStorage2<Complex, int64_t, 1>;
  using LagStore = share_ns::FileStorage2<ConvolutionLagRecord, int64_t, 1>;
  using DistanceStore = share_ns::FileStorage2<ConvolutionDistanceRecord, int64_t, 1>;
  using MomentStore = share_ns::FileStorage2<ConvolutionMomentRecord, int64_t, 1>;

  static Geostat2ConvolutionCache* Choose(Geostat2ConvolutionCache* const caches[2], int32_t tableA, int32_t tableB);
  const GeostatDataGrid<2>* DataSet(int32_t table) const;
  bool FindOrCompute(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB, ConvolutionPairEntry& entry);
  // The records of a pair in canonical order; false on a failure.
  bool ComputePair(const HashKey& key, std::vector<ConvolutionLagRecord>& lags);
  int64_t FindOrComputeSpectrum(const uint32_t* sizes, int32_t table, const GeostatDataGrid<2>& data, int64_t record);
  void ReadSpectrum(int64_t start, int64_t count, T* out) const;
  double Sum(const ConvolutionPairEntry& entry, uint32_t a, uint32_t b, const CombinedSillModels& model) const;

  DataSets dataSets_;
  const GeostatDataGrid<2>* extraDataSet_ = nullptr;
  std::unique_ptr<std::mutex> lock_;
  // Excludes the growth of the record lists from their readers.
  std::unique_ptr<std::shared_mutex> storeLock_;
  std::unordered_map<HashPolygonKey, int64_t, KeyHash> spectra_;
  std::unordered_map<HashKey, ConvolutionPairEntry, KeyHash> pairs_;
  SpectrumStore spectrumStore_;
  LagStore lagStore_;
  DistanceStore distanceStore_;
  MomentStore momentStore_;
};

extern template class Geostat2ConvolutionCache<float>;

}  // namespace qe_ns
