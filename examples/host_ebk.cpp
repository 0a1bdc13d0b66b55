/*
 * Sets up an empirical Bayesian kriging model from the command-line options, builds it and reads
 * predictions from it. Both PrepareEbk overloads run one template that copies the options into the
 * model, hands the neighbour search to its finder, prints a summary and builds. EbkPredictor then
 * asks two models about each location, one for the value and one for its standard error. The
 * geodesic parameters are filled separately by SetGeodesicParams, as the template does not touch
 * them.
 */
#include "host_ebk.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "run_report.h"

namespace host {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Prepare sets this output for both kinds of model, so a copy meant for standard errors needs its
// own output type set after Prepare has run.
constexpr int32_t kOutputPrediction = 16;

// A template because the planar and the geodesic model each name their own Storage type. The
// fields and the search are set before Build; a refused search and a failed build both return
// kExitLibrary.
template <class Model>
int Prepare(Model& model, typename Model::Storage& storage, const HostOptions& o, const NeighboursSearchParam& search,
            int64_t n, share_ns::ProgressBar* progress) {
  const EbkOptions& e = o.ebk;
  model.m_nSubsetSize = e.subsetSize;
  model.m_dOverlapFactor = e.overlap;
  model.m_nSimulations = e.simulations;
  model.m_nSemivariogramKind = e.semivariogram;
  model.m_nTransformation = e.transformation;
  model.m_nOutputType = kOutputPrediction;
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  if (finder->SetParam(&search) != 0) {
    std::fprintf(stderr, "qeengine_host: the neighbour search was refused\n");
    return kExitLibrary;
  }
  std::printf("Empirical Bayesian kriging, %s semivariograms (kind %d), subsets of %u points (overlap %g), %u "
              "simulations, transformation %s, ",
              EbkKindCaption(e.semivariogram), e.semivariogram, e.subsetSize, e.overlap, e.simulations,
              EbkTransformationName(e.transformation));
  std::printf("%d nearest", o.neighbours);
  if (o.sectors > 1) std::printf(" per sector (%d sectors)", o.sectors);
  if (o.radius > 0) std::printf(" within %g%s", o.radius, o.sphere ? " degrees" : "");
  std::printf(", %lld %s\n", static_cast<long long>(n), o.sphere ? "points on WGS 84" : "planar points");
  const volatile int32_t noCancel = 0;
  if (int code = model.Build(&storage, noCancel, progress); code != 0) {
    std::fprintf(stderr, "qeengine_host: the empirical Bayesian build failed (code %d): %s\n", code,
                 CodeMessage(model, code).c_str());
    return kExitLibrary;
  }
  return kExitOk;
}

}  // namespace

void SetGeodesicParams(qe_ns::EmpiricalBayesianKriging_3D& model, double semiMajor, double e2,
                       double radiansPerUnit) {
  model.m_dGeodesicParams[0] = semiMajor;
  model.m_dGeodesicParams[1] = e2;
  // For e2 = 0.00669438 this is 1 / 0.99330562, about 1.0067395. An e2 of 1 would divide by zero.
  model.m_dGeodesicParams[2] = 1.0 / (1.0 - e2);
  model.m_dGeodesicParams[3] = -180.0;
  model.m_dGeodesicParams[4] = radiansPerUnit;
}

int PrepareEbk(qe_ns::EmpiricalBayesianKriging_2D& model, qe_ns::DataStorage2D& storage, const HostOptions& o,
               const NeighboursSearchParam& search, int64_t n, share_ns::ProgressBar* progress) {
  return Prepare(model, storage, o, search, n, progress);
}

int PrepareEbk(qe_ns::EmpiricalBayesianKriging_3D& model, qe_ns::DataStorage3DGeodesic& storage,
               const HostOptions& o, const NeighboursSearchParam& search, int64_t n, share_ns::ProgressBar* progress) {
  return Prepare(model, storage, o, search, n, progress);
}

EbkPredictor::EbkPredictor(InWApproximator& prediction, InWApproximator& errors)
    : prediction_(prediction),
      errors_(errors),
      valueStatus_(prediction.CreateNeighborWeightsStatus()),
      errorStatus_(errors.CreateNeighborWeightsStatus()) {}

int EbkPredictor::Predict(const double* at, double& value, double& standardError) {
  // Both outputs start as NaN and are assigned only after both calls succeed, so a failure in the
  // second call does not leave a value without its error.
  value = standardError = kNaN;
  int code = 0;
  // A location without neighbours, weight or model (and one off the earth)
  // gives NaN with code 0.
  const double v = prediction_.InPointFunc(valueStatus_.get(), at, code, false);
  if (code != 0) return code;
  const double s = errors_.InPointFunc(errorStatus_.get(), at, code, false);
  if (code != 0) return code;
  value = v;
  standardError = s;
  return 0;
}

}  // namespace host
