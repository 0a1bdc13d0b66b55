// The element-wise, model, trend, bin, curve, chain and reduction operations give the same
// bits cold and warm (asked again in a slot with grown tables) and from one
// thread or sixteen, each in its own slot.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/covariance_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "matrix/fillet_curve.h"
#include "matrix/log_bins.h"
#include "matrix/reflection_chain.h"
#include "matrix/reductions.h"
#include "matrix/trend_operations.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

// Collects results as raw bytes, so comparing two runs is stricter than comparing values: 0.0 and
// -0.0 differ, and a NaN equals a NaN with the same bits.
class Bytes {
 public:
  // Appends without a type tag or length, so the order of the calls is part of the result. A count
  // of zero appends nothing.
  template <class T>
  void Add(const T* values, uint64_t count) {
    const auto* p = reinterpret_cast<const uint8_t*>(values);
    bytes_.insert(bytes_.end(), p, p + count * sizeof(T));
  }
  // Copies every byte of the object, padding included, so it suits plain numbers. A struct has to
  // be added field by field, as Workload does with the jacobian.
  template <class T>
  void Value(T v) { Add(&v, 1); }
  template <class T>
  void Vector(const SharedMatrix& v) { Add(v.Vector<T>().Data(), v.Vector<T>().Size()); }
  template <class T>
  void Matrix(const SharedMatrix& m) { Add(m.Matrix<T>().Values(), m.Matrix<T>().ElementCount()); }
  template <class T>
  void Packed(const SharedMatrix& m) { Add(m.Packed<T>().Values(), m.Packed<T>().ElementCount()); }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Runs the operations twice on one set of operands and returns the bytes of both rounds. The
// operands are made before the loop, so the second round asks with the same nodes and can be
// answered from the slot's tables. The seeds are fixed and differ per operand, so each call works
// on the same values in new nodes.
std::vector<uint8_t> Workload(qe_ns::ContextSlot& slot) {
  const uint32_t n = 60;
  SharedMatrix xy = qe_test::MakeMatrix<double>(slot, n, 2, qe_test::UniformMatrixValues<double>(2 * n, 11));
  SharedMatrix xyf = qe_test::MakeMatrix<float>(slot, n, 2, qe_test::UniformMatrixValues<float>(2 * n, 12));
  SharedMatrix v = qe_test::MakeVector<double>(slot, qe_test::UniformMatrixValues<double>(n, 13));
  SharedMatrix w = qe_test::MakeVector<double>(slot, qe_test::UniformMatrixValues<double>(n, 14));
  SharedMatrix vf = qe_test::MakeVector<float>(slot, qe_test::UniformMatrixValues<float>(n, 15));
  SharedMatrix centre = qe_test::MakeVector<double>(slot, {0.1, -0.2});
  SharedMatrix column = qe_test::MakeMatrix<float>(slot, n, 1, qe_test::UniformMatrixValues<float>(n, 16));
  Bytes out;
  for (int round = 0; round < 2; ++round) {
    SharedMatrix d2 = ops::PairwiseSquaredDistances<double>(xy);
    SharedMatrix d = ops::SqrtSymmetric<double>(d2);
    SharedMatrix d2f = ops::PairwiseSquaredDistances<float>(xyf);
    SharedMatrix df = ops::SqrtSymmetric<float>(d2f);
    out.Packed<double>(ops::ExponentialModelSymmetricWeighted<double>(d, 0.7, w));
    out.Packed<double>(ops::MaternRangeModelSymmetric<double>(d, 0.7, 2.2));
    out.Packed<float>(ops::MaternScaleModelSymmetric<float>(df, 0.7f, 1.0f));
    out.Packed<float>(ops::MaternRangeModelSymmetric<float>(df, 0.7f, 2.5f));
    out.Packed<float>(ops::PowerModelSymmetric<float>(d2f, 1.3f));
    out.Packed<float>(ops::ThinPlateModelSymmetric<float>(d2f));
    SharedMatrix lags = ops::Sqrt<double>(ops::SquaredDistances(xy, centre));
    out.Vector<double>(ops::MaternScaleModelWeighted<double>(lags, 0.5, 3.5, w));
    out.Packed<int32_t>(ops::LogBinIndices<float>(d2f, 2.0));
    qe_ns::ExponentRange r;
    cache::DistanceExponentRange<float>(r.ok, r.low, r.mid, r.high, df, 3.0f, slot);
    // Folds the three exponents into one number with weights 1, 7 and 49, so exchanging two
    // unequal ones shows. For 1, 2, 3 it gives 1 + 14 + 147 = 162, and with the first two
    // exchanged 2 + 7 + 147 = 156.
    out.Value(r.low + r.mid * 7 + r.high * 49);
    out.Matrix<double>(ops::QuadraticTrendRows<double>(xy, centre, 1.5));
    out.Vector<float>(ops::Log<float>(ops::Square<float>(vf)));
    out.Vector<double>(ops::Abs<double>(v));
    out.Vector<float>(ops::ScaleToFloat(v, 0.3));
    out.Vector<double>(ops::DivideElements<double>(v, w));
    out.Vector<double>(ops::MultiplySymmetricVector<double>(d, v));
    double dot = 0, frob = 0;
    float sum = 0;
    // The vector v stands in two places, so this sums v[i] * w[i] * v[i] and also covers an
    // operand that repeats within one key.
    cache::TripleDot<double>(dot, v, w, v, slot);
    cache::SquaredFrobeniusSymmetric<double>(frob, d, slot);
    cache::Sum<float>(sum, vf, slot);
    out.Value(dot);
    out.Value(frob);
    out.Value(sum);
    const float knotX[7] = {-0.9f, -0.5f, -0.2f, 0.0f, 0.3f, 0.6f, 0.9f};
    const float slopes[7] = {0.4f, 0.9f, 1.3f, 1.3f, 0.8f, 1.1f, 2.0f};
    const qe_ns::FilletCurve<float> curve = qe_ns::FilletCurve<float>::FromKnotSlopes(knotX, slopes);
    qe_ns::MantissaExponent jacobian;
    out.Vector<float>(ops::FilletCurveTransformJacobianCachedWithInput<float>(jacobian, vf, vf, 0.1f, curve));
    // The same jacobian object is written again by the last transform of the round, so its fields
    // have to be recorded here, before that call.
    out.Value(jacobian.exponent);
    out.Value(jacobian.mantissa);
    out.Vector<float>(ops::QuantileKnots<float>(vf));
    out.Vector<double>(ops::FilletCurveTransform<double>(v, 0.2, qe_ns::FilletCurve<double>::FromFloat(curve)));
    SharedMatrix chain = ops::ReflectionChainFromSize<double>(n, slot);
    SharedMatrix chainf = ops::ReflectionChainFromSize<float>(n, slot);
    SharedMatrix reduced = ops::ApplyReflectionChain<double>(chain, v);
    // The chain shortens 60 values to 59, and the reverse application on the next line takes these
    // 59 back to 60.
    out.Vector<double>(reduced);
    out.Vector<double>(ops::ApplyReflectionChainReverse<double>(chain, reduced));
    out.Packed<double>(ops::ApplyReflectionChainSymmetric<double>(chain, d));
    out.Packed<float>(ops::ApplyReflectionChainSymmetric<float>(chainf, df));
    out.Vector<float>(ops::ApplyReflectionChainDirect<float>(chainf, vf));
    out.Vector<float>(ops::ApplyReflectionChain<float>(ops::ReflectionChainFromData<float>(column), vf));
    out.Vector<float>(ops::FilletCurveTransformJacobianCached<float>(jacobian, vf, 0.0f, curve));
    out.Value(jacobian.exponent);
    out.Value(jacobian.mantissa);
  }
  return out.Get();
}

// Gives the bytes of one run in a slot of its own. The static is initialised once, even if threads
// race for it, and holds plain bytes that outlive the slot they came from.
std::vector<uint8_t> Baseline() {
  static const std::vector<uint8_t> bytes = [] {
    qe_ns::ContextSlotHolder holder;
    return Workload(holder.Slot());
  }();
  return bytes;
}

TEST(OperationsReproducibility, WarmAndColdGiveTheSameBits) {
  qe_ns::ContextSlotHolder holder;
  EXPECT_EQ(Workload(holder.Slot()), Baseline());
  // Declared after the holder, so these handles are released before the slot goes.
  std::vector<SharedMatrix> kept;
  // Fills the tables with 100 unrelated results. Both the operand and its scaled copy are kept,
  // since an entry leaves when its operand dies.
  for (int i = 0; i < 100; ++i) {
    SharedMatrix x = qe_test::MakeVector<double>(holder.Slot(), qe_test::UniformMatrixValues<double>(8, 200 + i));
    kept.push_back(ops::Scale<double>(x, 2.0));
    kept.push_back(x);
  }
  // The operands are new nodes, so results keyed by them are computed again, now among the entries
  // added above.
  EXPECT_EQ(Workload(holder.Slot()), Baseline());
}

TEST(OperationsReproducibility, SixteenThreadsGiveTheBitsOfOne) {
  const std::vector<uint8_t> expected = Baseline();
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::vector<uint8_t>> results(16);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      qe_ns::ContextSlotHolder holder;
      results[t] = Workload(holder.Slot());
    });
  }
  // All threads are joined before the first read of the results.
  for (std::thread& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
