/*
 * Makes regression records from a seeded generator and loads them into a planar storage. Loading
 * runs in a fixed order: declare the fields, add the records one by one, build the tree, then
 * overwrite the caller's vector with what the storage holds, so that index i names the same record
 * in both. The first record decides how many explanatory values are written for all of them.
 */
#include "gwr_test_data.h"

#include <random>

namespace qe_test {

using Field = share_ns::FieldStorageBase;

// Each record takes its draws in the order x, y, explanatory values, noise, and then a weight only
// when weighted. With one seed, the weighted and unweighted sets therefore part from the second
// record on.
std::vector<GwrRecord> DriftingRecords(int n, int nExpl, double side, uint64_t seed, bool weighted) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<GwrRecord> records(static_cast<size_t>(n));
  for (GwrRecord& r : records) {
    r.x = unit(random) * side;
    r.y = unit(random) * side;
    double value = 1.0 + r.x / side;
    for (int j = 0; j < nExpl; ++j) {
      const double e = unit(random) * 4.0 - 2.0;
      r.explanatory.push_back(e);
      // At y = side / 2 the first coefficient is 1.5 and the second 2.5.
      value += (j + 1 + r.y / side) * e;
    }
    r.value = value + (unit(random) - 0.5) * 0.3;
    r.weight = weighted ? 0.5 + 1.5 * unit(random) : 1.0;
  }
  return records;
}

bool LoadGwrRecords(qe_ns::DataStorage2D& storage, std::vector<GwrRecord>& records, bool weighted) {
  const unsigned nExpl = records.empty() ? 0u : static_cast<unsigned>(records[0].explanatory.size());
  std::vector<Field::eFieldID> ids{Field::kValue};
  std::vector<unsigned> counts{1};
  if (weighted) {
    ids.push_back(Field::kRecordWeight);
    counts.push_back(1);
  }
  if (nExpl > 0) {
    ids.push_back(Field::kRegressionExplanatory);
    counts.push_back(nExpl);
  }
  if (!storage.Init(static_cast<unsigned>(ids.size()), ids.data(), counts.data())) return false;
  for (const GwrRecord& r : records) {
    const int64_t i = storage.AddRecord(true);
    const double point[2] = {r.x, r.y};
    if (i < 0 || !storage.SetCoordinates(i, point, 0) || !storage.SetField(i, Field::kValue, &r.value, 0)) {
      return false;
    }
    if (weighted && !storage.SetField(i, Field::kRecordWeight, &r.weight, 0)) return false;
    for (unsigned j = 0; j < nExpl; ++j) {
      if (!storage.SetField(i, Field::kRegressionExplanatory, &r.explanatory[j], j)) return false;
    }
  }
  if (!storage.BuildNodes(nullptr)) return false;
  for (size_t i = 0; i < records.size(); ++i) {
    GwrRecord& r = records[i];
    double point[2];
    if (!storage.GetCoordinates(static_cast<int64_t>(i), point, 0)) return false;
    r.x = point[0];
    r.y = point[1];
    storage.GetField(static_cast<int64_t>(i), Field::kValue, &r.value, 0);
    if (weighted) storage.GetField(static_cast<int64_t>(i), Field::kRecordWeight, &r.weight, 0);
    for (unsigned j = 0; j < nExpl; ++j) {
      storage.GetField(static_cast<int64_t>(i), Field::kRegressionExplanatory, &r.explanatory[j], j);
    }
  }
  return true;
}

}  // namespace qe_test
