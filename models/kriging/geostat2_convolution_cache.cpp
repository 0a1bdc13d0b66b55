/*
 * Computes the weighted lags between two data records, reduces them to distance and moment lists,
 * and keeps all three for later requests. FindOrCompute does the work under lock_ and records a
 * pair as ranges into stores that grow by appending; ReadPair copies those ranges out under the
 * shared side of storeLock_. Two raster records are correlated through Fourier spectra, which are
 * cached as well, while pairs with a point record are listed directly. Reset empties the maps and
 * stores together, since the maps hold positions in the stores.
 */
#include "qeengine/geostat2_convolution_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "models/kriging/convolution_records.h"
#include "qeengine/fft.h"
#include "qeengine/store_window.h"
#include "runtime/floating_point_reset.h"

namespace qe_ns {

namespace {

using share_ns::FileStorageMode::kReadWrite;

// The upper corner is exclusive: a box from 3 to 7 spans four cells, 3 to 6.
int64_t Extent(const int64_t (&box)[2][2], int axis) { return box[1][axis] - box[0][axis]; }

// Copies n elements from position first of a store, window by window.
template <class R>
void ReadRecords(const share_ns::AbstractStorage<R, int64_t>& store, int64_t first, int64_t n, R* out) {
  for (int64_t position = first, stop = first + n; position < stop;) {
    const R* pointer = nullptr;
    int64_t window_first = 0, window_end = 0;
    const auto token = store.QueryPointer(pointer, window_first, window_end, position);
    const int64_t end = window_end < stop ? window_end : stop;
    // The pointer belongs to the window's first element, not to the position asked for. With
    // position 10, a window from 8 to 12 and stop 20, two elements are copied from offset 2 and
    // the next query starts at 12.
    std::memcpy(static_cast<void*>(out), pointer + (position - window_first),
                static_cast<size_t>(end - position) * sizeof(R));
    out += end - position;
    if (token != 0) store.ReleaseLock(token);
    position = end;
  }
}

// Appends the records to a store and returns their range.
template <class R>
void Append(share_ns::FileStorage2<R, int64_t, 1>& store, const std::vector<R>& records, int64_t (&range)[2]) {
  // The range is half-open: three records appended to a store of 100 give 100 and 103, and an
  // empty list gives two equal ends. The caller excludes readers, as the store is resized here.
  range[0] = store.size();
  range[1] = range[0] + static_cast<int64_t>(records.size());
  store.resize(range[1]);
  share_ns::StoreWindow<R> window;
  window.Attach(&store);
  if (!records.empty()) window.Write(range[0], records.data(), static_cast<uint32_t>(records.size()));
}

}  // namespace

template <class T>
Geostat2ConvolutionCache<T>::Geostat2ConvolutionCache()
    : lock_(std::make_unique<std::mutex>()), storeLock_(std::make_unique<std::shared_mutex>()) {}

// The copy gets locks of its own. Maps and stores are copied together because the entries are
// positions in the stores. The other cache's locks are not taken, so it must not be changing
// meanwhile.
template <class T>
Geostat2ConvolutionCache<T>::Geostat2ConvolutionCache(const Geostat2ConvolutionCache& other)
    : dataSets_(other.dataSets_),
      extraDataSet_(other.extraDataSet_),
      lock_(std::make_unique<std::mutex>()),
      storeLock_(std::make_unique<std::shared_mutex>()),
      spectra_(other.spectra_),
      pairs_(other.pairs_),
      spectrumStore_(other.spectrumStore_),
      lagStore_(other.lagStore_),
      distanceStore_(other.distanceStore_),
      momentStore_(other.momentStore_) {}

// Each cache keeps its own locks; neither is taken here, so both caches must be idle.
template <class T>
Geostat2ConvolutionCache<T>& Geostat2ConvolutionCache<T>::operator=(const Geostat2ConvolutionCache& other) {
  if (this == &other) return *this;
  dataSets_ = other.dataSets_;
  extraDataSet_ = other.extraDataSet_;
  spectra_ = other.spectra_;
  pairs_ = other.pairs_;
  spectrumStore_ = other.spectrumStore_;
  lagStore_ = other.lagStore_;
  distanceStore_ = other.distanceStore_;
  momentStore_ = other.momentStore_;
  return *this;
}

template <class T>
Geostat2ConvolutionCache<T>::~Geostat2ConvolutionCache() = default;

// The maps are cleared before the stores are initialised anew, so no entry can outlive the records
// it points to. The first store that fails ends the chain, and the result is false.
template <class T>
bool Geostat2ConvolutionCache<T>::Reset(const DataSets& dataSets, const GeostatDataGrid<2>* extraDataSet) {
  try {
    dataSets_ = dataSets;
    extraDataSet_ = extraDataSet;
    spectra_.clear();
    pairs_.clear();
    return spectrumStore_.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           lagStore_.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           distanceStore_.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           momentStore_.InitFile(kReadWrite, nullptr, nullptr, nullptr);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

// Keeps every cached result. Keys hold only table and record numbers, so the new data sets must
// describe the same records under the same numbers; otherwise Reset is needed.
template <class T>
void Geostat2ConvolutionCache<T>::Rebind(const DataSets& dataSets, const GeostatDataGrid<2>* extraDataSet) {
  dataSets_ = dataSets;
  extraDataSet_ = extraDataSet;
}

// The smallest power of two that holds every offset between the two extents, so that the circular
// correlation does not wrap onto itself. Extents 5 and 4 need 8 and get 8; extents 5 and 5 need 9
// and get 16.
template <class T>
uint32_t Geostat2ConvolutionCache<T>::TransformLength(int64_t eA, int64_t eB) {
  const int64_t n = eA + eB - 1;
  uint32_t length = 1;
  while (length < n) length <<= 1;
  return length;
}

// A negative table number stands for the extra data set; pairs that involve it go to the second
// cache, all others to the first. The chosen slot may be null.
template <class T>
Geostat2ConvolutionCache<T>* Geostat2ConvolutionCache<T>::Choose(Geostat2ConvolutionCache* const caches[2],
                                                                 int32_t tableA, int32_t tableB) {
  if (caches == nullptr) return nullptr;
  return caches[tableA < 0 || tableB < 0 ? 1 : 0];
}

template <class T>
const GeostatDataGrid<2>* Geostat2ConvolutionCache<T>::DataSet(int32_t table) const {
  if (table < 0) return extraDataSet_;
  // An index beyond the list names no data set.
  return static_cast<size_t>(table) < dataSets_.size() ? dataSets_[static_cast<size_t>(table)] : nullptr;
}

template <class T>
bool Geostat2ConvolutionCache<T>::FindOrComputePair(Geostat2ConvolutionCache* const caches[2], int32_t tableA,
                                                    int64_t recordA, int32_t tableB, int64_t recordB,
                                                    ConvolutionPairEntry& entry) {
  Geostat2ConvolutionCache* cache = Choose(caches, tableA, tableB);
  return cache != nullptr && cache->FindOrCompute(tableA, recordA, tableB, recordB, entry);
}

// The lock is held through the computation, so two threads asking for the same new pair do not
// compute it twice. On failure the entry is untouched and nothing is remembered, so a later call
// tries again. Lags run from the key's A record to its B record, so Canonical decides their
// direction, not the argument order.
template <class T>
bool Geostat2ConvolutionCache<T>::FindOrCompute(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB,
                                                ConvolutionPairEntry& entry) {
  std::lock_guard<std::mutex> hold(*lock_);
  const HashKey key = HashKey::Canonical(tableA, recordA, tableB, recordB);
  if (auto found = pairs_.find(key); found != pairs_.end()) {
    entry = found->second;
    return true;
  }
  try {
    std::vector<ConvolutionLagRecord> lags;
    if (!ComputePair(key, lags)) return false;
    std::vector<ConvolutionDistanceRecord> distances;
    LagsToDistances(lags, distances);
    std::vector<ConvolutionMomentRecord> moments;
    DistancesToMoments(distances, moments);
    ConvolutionPairEntry computed;
    {
      // Growth of a list excludes its readers (the sums of other threads).
      std::unique_lock<std::shared_mutex> grow(*storeLock_);
      Append(lagStore_, lags, computed.lags);
      Append(distanceStore_, distances, computed.distances);
      Append(momentStore_, moments, computed.moments);
    }
    // Recorded only after all three lists are stored; an exception in between leaves unused
    // records behind but no entry pointing to incomplete ones.
    pairs_.emplace(key, computed);
    entry = computed;
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

// Start and count are in complex elements, so the output must hold twice that many values of T.
template <class T>
void Geostat2ConvolutionCache<T>::ReadSpectrum(int64_t start, int64_t count, T* out) const {
  ReadRecords<Complex>(spectrumStore_, start, count, reinterpret_cast<Complex*>(out));
}

template <class T>
int64_t Geostat2ConvolutionCache<T>::FindOrComputeSpectrum(const uint32_t* sizes, int32_t table,
                                                           const GeostatDataGrid<2>& data, int64_t record) {
  // The transform sizes are part of the key: the same record padded to another size has a
  // different spectrum.
  const HashPolygonKey key = {sizes[0], sizes[1], table, record};
  if (auto found = spectra_.find(key); found != spectra_.end()) return found->second;
  int64_t box[2][2];
  data.QueryBox(record, box);
  const int64_t width = Extent(box, 0), height = Extent(box, 1);
  const unsigned masks = data.GetnMasks();
  const int64_t total = static_cast<int64_t>(sizes[0]) * sizes[1];
  const int64_t start = spectrumStore_.size();
  // The layers of a record lie one after another, mask m starting at m times total from the
  // returned position.
  spectrumStore_.resize(start + masks * total);
  // Scaled by 1 / sqrt(N) on both sides, the backward transform of a
  // product of spectra is the plain correlation. The transform runs in
  // double and only its result is rounded to the stored precision: counts
  // of a million cells then stay far inside the 0.5 test.
  const double c = 1.0 / std::sqrt(static_cast<double>(total));
  std::vector<double> mask(static_cast<size_t>(width * height));
  std::vector<double> buffer(static_cast<size_t>(2 * total));
  std::vector<T> stored(static_cast<size_t>(2 * total));
  // Rows come first and columns second, matching the index y * sizes[0] + x used to fill the
  // buffer.
  const int dims[2] = {static_cast<int>(sizes[1]), static_cast<int>(sizes[0])};
  share_ns::StoreWindow<Complex> window;
  window.Attach(&spectrumStore_);
  for (unsigned m = 0; m < masks; ++m) {
    data.QueryMask(m, record, mask.data());
    // The transform works in place, so the previous mask's spectrum must be wiped; the zeros also
    // provide the padding and the imaginary parts.
    std::fill(buffer.begin(), buffer.end(), 0.0);
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x)
        buffer[static_cast<size_t>(2 * (y * sizes[0] + x))] =
            static_cast<double>(static_cast<T>(mask[static_cast<size_t>(y * width + x)] * c));
    if (!FFTn<double>(buffer.data(), 2, dims, +1, nullptr)) throw 1;
    for (size_t k = 0; k < stored.size(); ++k) stored[k] = static_cast<T>(buffer[k]);
    window.Write(start + m * total, stored.data(), static_cast<uint32_t>(total));
  }
  // Entered last, so a transform that fails leaves no key for an unfinished spectrum.
  spectra_.emplace(key, start);
  return start;
}

// Lists the lags from record A to record B with weights that sum to 1. The result is false for an
// absent data set, a record out of range, a failed transform or a total weight that is not
// positive and finite.
template <class T>
bool Geostat2ConvolutionCache<T>::ComputePair(const HashKey& key, std::vector<ConvolutionLagRecord>& lags) {
  const GeostatDataGrid<2>* a = DataSet(key.tableA);
  const GeostatDataGrid<2>* b = DataSet(key.tableB);
  if (a == nullptr || b == nullptr) return false;
  if (key.recordA < 0 || key.recordA >= a->GetnRecords() || key.recordB < 0 || key.recordB >= b->GetnRecords())
    return false;
  double stepA[2], stepB[2];
  a->QueryStep(stepA);
  b->QueryStep(stepB);
  const bool rasterA = a->IsRaster(key.recordA), rasterB = b->IsRaster(key.recordB);
  lags.clear();

  // The cells of a raster record with a positive last mask value; emit(x, y, w).
  const auto for_cells = [](const GeostatDataGrid<2>& data, int64_t record, const double* step, auto&& emit) {
    int64_t box[2][2];
    data.QueryBox(record, box);
    const int64_t width = Extent(box, 0), height = Extent(box, 1);
    std::vector<double> mask(static_cast<size_t>(width * height));
    data.QueryMask(data.GetnMasks() - 1, record, mask.data());
    for (int64_t j = 0; j < height; ++j)
      for (int64_t i = 0; i < width; ++i) {
        const double w = mask[static_cast<size_t>(j * width + i)];
        if (w > 0.0) emit(static_cast<double>(box[0][0] + i) * step[0], static_cast<double>(box[0][1] + j) * step[1], w);
      }
  };

  // Two points have a single lag, which carries the whole weight.
  if (!rasterA && !rasterB) {
    double pa[2], pb[2];
    a->QueryPoint(key.recordA, pa);
    b->QueryPoint(key.recordB, pb);
    lags.push_back({1.0, pb[0] - pa[0], pb[1] - pa[1]});
  } else if (!rasterA) {
    double pa[2];
    a->QueryPoint(key.recordA, pa);
    for_cells(*b, key.recordB, stepB, [&](double x, double y, double w) { lags.push_back({w, x - pa[0], y - pa[1]}); });
  } else if (!rasterB) {
    double pb[2];
    b->QueryPoint(key.recordB, pb);
    for_cells(*a, key.recordA, stepA, [&](double x, double y, double w) { lags.push_back({w, pb[0] - x, pb[1] - y}); });
  } else {
    int64_t boxA[2][2], boxB[2][2];
    a->QueryBox(key.recordA, boxA);
    b->QueryBox(key.recordB, boxB);
    const int64_t eA[2] = {Extent(boxA, 0), Extent(boxA, 1)}, eB[2] = {Extent(boxB, 0), Extent(boxB, 1)};
    const uint32_t sizes[2] = {TransformLength(eA[0], eB[0]), TransformLength(eA[1], eB[1])};
    const int64_t total = static_cast<int64_t>(sizes[0]) * sizes[1];
    const unsigned masksA = a->GetnMasks(), masksB = b->GetnMasks();
    const unsigned layers = std::max(masksA, masksB);
    const int64_t startA = FindOrComputeSpectrum(sizes, key.tableA, *a, key.recordA);
    // When both records are the same, this finds the spectrum stored by the call before.
    const int64_t startB = FindOrComputeSpectrum(sizes, key.tableB, *b, key.recordB);
    const int dims[2] = {static_cast<int>(sizes[1]), static_cast<int>(sizes[0])};
    // The product and its backward transform in double, from the stored
    // spectra.
    std::vector<std::vector<double>> layer(layers);
    std::vector<T> spectrum(static_cast<size_t>(2 * total));
    for (unsigned k = 0; k < layers; ++k) {
      std::vector<double>& product = layer[k];
      product.resize(static_cast<size_t>(2 * total));
      // A data set with fewer masks repeats its last one: with one mask in A and two in B, layer 1
      // combines A's only mask with B's second.
      ReadSpectrum(startA + std::min(k, masksA - 1) * total, total, spectrum.data());
      for (size_t n = 0; n < product.size(); ++n) product[n] = spectrum[n];
      ReadSpectrum(startB + std::min(k, masksB - 1) * total, total, spectrum.data());
      for (int64_t n = 0; n < total; ++n) {
        const double ar = product[2 * n], ai = product[2 * n + 1], br = spectrum[2 * n], bi = spectrum[2 * n + 1];
        // A times the conjugate of B, which makes the backward transform a correlation: the value
        // at offset k gathers the cell pairs whose index in A minus index in B is k.
        product[2 * n] = ar * br + ai * bi;
        product[2 * n + 1] = ai * br - ar * bi;
      }
      if (!FFTn<double>(product.data(), 2, dims, -1, nullptr)) return false;
    }
    // Offsets kx from -(eB - 1) to eA - 1, negative ones stored at size + kx;
    // walked from 0 up, then the negative ones.
    const auto offsets = [](int64_t ea, int64_t eb) {
      std::vector<int64_t> list;
      for (int64_t k = 0; k < ea; ++k) list.push_back(k);
      for (int64_t k = -(eb - 1); k < 0; ++k) list.push_back(k);
      return list;
    };
    const std::vector<int64_t> kxs = offsets(eA[0], eB[0]), kys = offsets(eA[1], eB[1]);
    const int64_t oX = boxB[0][0] - boxA[0][0], oY = boxB[0][1] - boxA[0][1];
    lags.reserve(kxs.size() * kys.size());
    for (int64_t ky : kys) {
      // With a size of 8, offset -3 is found at index 5.
      const int64_t iy = ky >= 0 ? ky : sizes[1] + ky;
      for (int64_t kx : kxs) {
        const int64_t ix = kx >= 0 ? kx : sizes[0] + kx;
        const size_t n = static_cast<size_t>(2 * (iy * sizes[0] + ix));
        const double count = layer[0][n];
        // Layer 0 counts the cell pairs at this offset. Rounding in the transforms leaves small
        // values where there are none, and the threshold drops them.
        if (!(std::fabs(count) > 0.5)) continue;
        // With a second layer the weight comes from there, and a slightly negative rounding result
        // becomes zero.
        const double w = layers == 1 ? count : std::max(layer[1][n], 0.0);
        // The offset is A minus B while the lag runs from A to B, hence the subtraction: boxes
        // starting at 0 and 10 with offset 2 give 8 steps. Both grids are taken to have A's step.
        lags.push_back({w, static_cast<double>(oX - kx) * stepA[0], static_cast<double>(oY - ky) * stepA[1]});
      }
    }
  }

  double sum = 0.0;
  for (const ConvolutionLagRecord& lag : lags) sum += lag.weight;
  // An empty list sums to zero and ends here, before the division. Weights 1 and 3 become 0.25 and
  // 0.75.
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  for (ConvolutionLagRecord& lag : lags) lag.weight /= sum;
  return true;
}

// Copies the wanted lists, skipping null pointers and replacing former contents. The entry must
// come from this cache, as its ranges index these stores. After a false result some lists may
// already have been overwritten.
template <class T>
bool Geostat2ConvolutionCache<T>::ReadPair(const ConvolutionPairEntry& entry, std::vector<ConvolutionLagRecord>* lags,
                                           std::vector<ConvolutionDistanceRecord>* distances,
                                           std::vector<ConvolutionMomentRecord>* moments) const {
  try {
    std::shared_lock<std::shared_mutex> read(*storeLock_);
    if (lags != nullptr) {
      lags->resize(static_cast<size_t>(entry.lags[1] - entry.lags[0]));
      ReadRecords(lagStore_, entry.lags[0], entry.lags[1] - entry.lags[0], lags->data());
    }
    if (distances != nullptr) {
      distances->resize(static_cast<size_t>(entry.distances[1] - entry.distances[0]));
      ReadRecords(distanceStore_, entry.distances[0], entry.distances[1] - entry.distances[0], distances->data());
    }
    if (moments != nullptr) {
      moments->resize(static_cast<size_t>(entry.moments[1] - entry.moments[0]));
      ReadRecords(momentStore_, entry.moments[0], entry.moments[1] - entry.moments[0], moments->data());
    }
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

template <class T>
size_t Geostat2ConvolutionCache<T>::PairCount() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return pairs_.size();
}

template <class T>
size_t Geostat2ConvolutionCache<T>::SpectrumCount() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return spectra_.size();
}

// FindOrCompute grows the stores while holding lock_, so this lock alone gives consistent sizes.
template <class T>
int64_t Geostat2ConvolutionCache<T>::StoredBytes() const {
  std::lock_guard<std::mutex> hold(*lock_);
  return spectrumStore_.size() * static_cast<int64_t>(sizeof(Complex)) +
         lagStore_.size() * static_cast<int64_t>(sizeof(ConvolutionLagRecord)) +
         distanceStore_.size() * static_cast<int64_t>(sizeof(ConvolutionDistanceRecord)) +
         momentStore_.size() * static_cast<int64_t>(sizeof(ConvolutionMomentRecord));
}

// The member templates are defined in this source, so another element type needs its own
// instantiation here.
template class Geostat2ConvolutionCache<float>;

}  // namespace qe_ns
