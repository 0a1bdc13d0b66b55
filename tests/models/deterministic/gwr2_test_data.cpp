/*
 * Generates seeded records on the unit square and joins a storage, a value reader and a regression
 * model into a fixture that still needs InitGWR2. Records are loaded first, then the model gets
 * the storage and the reader, which passes values through untransformed and counts its reads. The
 * search radius is kept in the fixture, so the reference settings follow later changes to the
 * search.
 */
#include "gwr2_test_data.h"

#include <random>

#include "gwr_test_data.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_test {

using Field = share_ns::FieldStorageBase;

void CountingFieldValues::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  keeper->AddTag(tag_.c_str());
}

double CountingFieldValues::GetValue(int64_t record) const {
  // Relaxed order is enough, since the count guards no other data; concurrent reads are still all
  // counted.
  reads.fetch_add(1, std::memory_order_relaxed);
  double v = 0.0;
  data_->GetField(record, Field::kValue, &v, 0);
  return v;
}

int CountingFieldValues::GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const {
  value = GetValue(record);
  return 0;
}

int CountingFieldValues::ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*,
                                          int64_t, double& out) const {
  out = value;
  return 0;
}

int CountingFieldValues::BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const {
  out = value;
  return 0;
}

int CountingFieldValues::BackTransformPrediction(sb_ns::BaseClassStatus*,
                                                 qe_ns::ModificatorPredictionRecord&) const {
  return 0;
}

std::vector<GwrRecord> SurfaceRecords(int n, uint64_t seed, bool weighted) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<GwrRecord> records(static_cast<size_t>(n));
  for (GwrRecord& r : records) {
    r.x = unit(random);
    r.y = unit(random);
    r.value = 3.0 + 2.0 * r.x - r.y + 1.5 * r.x * r.y - 2.0 * r.y * r.y + (unit(random) - 0.5) * 0.4;
    // Weights take a fourth draw per record, so from the second record on the same seed gives
    // different coordinates with and without weights.
    r.weight = weighted ? 0.5 + 1.5 * unit(random) : 1.0;
  }
  return records;
}

// Within a degree the power moves from x to y, and the constant comes last: power 2 gives x, y,
// x², xy, y², 1.
std::vector<double> MonomialRow(double x, double y, int power) {
  std::vector<double> row;
  for (int d = 1; d <= power; ++d) {
    for (int j = 0; j <= d; ++j) {
      double v = 1.0;
      for (int k = 0; k < d - j; ++k) v *= x;
      for (int k = 0; k < j; ++k) v *= y;
      row.push_back(v);
    }
  }
  row.push_back(1.0);  // the reference's trend column
  return row;
}

void SetMonomialRegressors(std::vector<GwrRecord>& records, int power) {
  for (GwrRecord& r : records) {
    r.explanatory = MonomialRow(r.x, r.y, power);
    // The reference adds its own constant through nTrend = 1; a second one would make its system
    // singular.
    r.explanatory.pop_back();
  }
}

Gwr2Fixture::Gwr2Fixture(std::vector<GwrRecord> input, bool w, int p, int k, double radius, double bandwidth,
                         const std::string& tag)
    : records(std::move(input)), weighted(w), power(p), kernel(k), a(radius), h(bandwidth), storage(true),
      values(&storage, tag) {
  loaded = LoadGwrRecords(storage, records, weighted);
  SetMonomialRegressors(records, power);
  model.SetData(&storage, &values);
  Search(a, 0, 1000);
  model.SetPower(power);
  model.SetWeightFunction(static_cast<eWeightFunctionID>(kernel), h);
}

void Gwr2Fixture::Search(double radius, int minimum, int maximum, bool taper, double t) {
  NeighboursSearchParam p;
  p.a = radius;
  p.b = radius;
  p.minNeighbours = minimum;
  p.maxNeighbours = maximum;
  p.flags = taper ? kNeighbourTaperFlag : 0;
  p.t = t;
  NeighboursSearchParam old;
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  // SetParam replaces the whole parameter set, so the finder's present searchMode is read back and
  // carried over.
  finder->GetParam(&old);
  p.searchMode = old.searchMode;
  finder->SetParam(&p);
  a = radius;
}

GwrReferenceSettings Gwr2Fixture::Reference() const {
  GwrReferenceSettings s;
  s.kernel = kernel;
  s.bandwidth = h;
  s.radius = a;
  // Only the radius limits the reference: minimum, maximum and taper given to Search are not
  // passed on.
  s.neighbours = 0;
  s.nTrend = 1;
  s.useRecordWeights = weighted;
  return s;
}

}  // namespace qe_test
