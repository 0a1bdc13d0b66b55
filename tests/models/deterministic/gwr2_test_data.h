// Fixtures of the second-generation regression tests: a modificator that
// reads field 1 and counts its reads (a memoised answer reads none), data
// sets on the unit square loaded into a built storage in the storage's own
// record order, and a configured model with the long-double reference's
// settings beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr2_2d.h"
#include "support/gwr_reference.h"

namespace qe_test {

class CountingFieldValues final : public qe_ns::DataModificator {
 public:
  // tag names the modificator's state: two tags are two transforms.
  CountingFieldValues(const qe_ns::DataStorage2D* data, std::string tag) : data_(data), tag_(std::move(tag)) {}
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  double GetValue(int64_t record) const override;
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override;
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override;
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override;
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override;
  int Operation10(int32_t, int32_t) const override { return 0; }

  mutable std::atomic<int64_t> reads{0};

 private:
  const qe_ns::DataStorage2D* data_;
  std::string tag_;
};

// n records on [0, 1)^2 with a smooth quadratic surface plus noise; weights
// in [0.5, 2) when weighted.
std::vector<GwrRecord> SurfaceRecords(int n, uint64_t seed, bool weighted);

// The monomials of degree 1..power of the record's coordinates as its
// explanatory values, so the reference fits the same polynomial (its trend
// column is the constant).
void SetMonomialRegressors(std::vector<GwrRecord>& records, int power);
std::vector<double> MonomialRow(double x, double y, int power);

// A data set, its values and a model: circular search of radius a with at
// most 1000 neighbours, the kernel with bandwidth h, the given power.
struct Gwr2Fixture {
  Gwr2Fixture(std::vector<GwrRecord> input, bool weighted, int power, int kernel, double a, double h,
              const std::string& tag = "values");
  void Search(double a, int minimum, int maximum, bool taper = false, double t = 0.0);
  GwrReferenceSettings Reference() const;

  std::vector<GwrRecord> records;
  bool weighted;
  int power;
  int kernel;
  double a;
  double h;
  qe_ns::DataStorage2D storage;
  CountingFieldValues values;
  qe_ns::GWR22D model;
  bool loaded = false;
};

}  // namespace qe_test
