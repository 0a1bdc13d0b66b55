#include "runtime/matern_order_table.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "runtime/lazy_static_guard.h"

namespace qe_ns {

namespace {

// K_nu in double (Boost otherwise promotes to long double, about five times
// slower for a change of a few units in the last place), with overflow
// answered by infinity so that it is reported below against the range of
// double, with Boost's message.
using DoublePolicy =
    boost::math::policies::policy<boost::math::policies::promote_double<false>,
                                  boost::math::policies::overflow_error<boost::math::policies::ignore_error>>;

constexpr const char* kBesselKFunction = "boost::math::cyl_bessel_k<%1%>(%1%,%1%)";

constexpr int32_t kDegree = 12;
constexpr int32_t kTerms = kDegree + 1;
constexpr double kPieceWidth = 0.5;  // in ln y
constexpr double kLowest = 0x1p-10;
// K_nu at the lower end stays below this, so that nothing in the range can
// overflow.
constexpr double kLargestK = 1e300;

double BesselK(double nu, double y) { return boost::math::cyl_bessel_k(nu, y, DoublePolicy()); }

double LogGamma(double nu) { return boost::math::lgamma(nu, DoublePolicy()); }

}  // namespace

double MaternCorrelationDefinition(double y, double nu) {
  const double k = BesselK(nu, y);
  // K of a positive finite y is positive; a NaN can only come from an
  // overflow on Boost's paths for tiny y.
  if (!(std::fabs(k) <= DBL_MAX)) {
    return boost::math::policies::raise_overflow_error<double>(kBesselKFunction, "numeric overflow",
                                                               boost::math::policies::policy<>());
  }
  if (k <= 0.0) return 0.0;
  const double r = std::exp(nu * std::log(y) - (nu - 1.0) * std::log(2.0) - LogGamma(nu) + std::log(k));
  return r < 1.0 ? r : 1.0;
}

MaternOrderTable::MaternOrderTable(double nu) : nu_(nu), lower_(kLowest) {
  while (!(std::fabs(BesselK(nu, lower_)) < kLargestK)) {
    lower_ *= 2.0;
    if (lower_ > kUpper / 2.0) return;  // Empty(): the definition everywhere
  }
  start_ = std::log(lower_);
  pieces_ = static_cast<int32_t>(std::ceil((std::log(kUpper) - start_) / kPieceWidth));
  coefficients_.assign(static_cast<size_t>(pieces_) * kTerms, 0.0);
  const double logGamma = LogGamma(nu);
  const double logTwo = std::log(2.0);
  // T_j(u) in powers of u, j < kTerms.
  double chebyshev[kTerms][kTerms] = {};
  chebyshev[0][0] = 1.0;
  chebyshev[1][1] = 1.0;
  for (int32_t j = 2; j < kTerms; ++j) {
    for (int32_t q = 0; q < kTerms; ++q) {
      chebyshev[j][q] = (q > 0 ? 2.0 * chebyshev[j - 1][q - 1] : 0.0) - chebyshev[j - 2][q];
    }
  }
  const double pi = 3.141592653589793;
  for (int32_t p = 0; p < pieces_; ++p) {
    // psi at the Chebyshev points of the piece, its Chebyshev coefficients,
    // then the powers of u.
    const double middle = start_ + (p + 0.5) * kPieceWidth;
    double values[kTerms];
    for (int32_t i = 0; i < kTerms; ++i) {
      const double t = middle + 0.5 * kPieceWidth * std::cos(pi * (i + 0.5) / kTerms);
      const double y = std::exp(t);
      values[i] = nu * t - (nu - 1.0) * logTwo - logGamma + std::log(BesselK(nu, y)) + y;
    }
    double* out = coefficients_.data() + static_cast<size_t>(p) * kTerms;
    for (int32_t j = 0; j < kTerms; ++j) {
      double sum = 0.0;
      for (int32_t i = 0; i < kTerms; ++i) sum += values[i] * std::cos(pi * j * (i + 0.5) / kTerms);
      const double c = (j == 0 ? 1.0 : 2.0) * sum / kTerms;
      for (int32_t q = 0; q < kTerms; ++q) out[q] += c * chebyshev[j][q];
    }
  }
}

double MaternOrderTable::At(double y) const {
  const double r = std::exp(ExpArgument(y));
  return r < 1.0 ? r : 1.0;
}

double MaternOrderTable::ExpArgument(double y) const {
  const double s = (std::log(y) - start_) * (1.0 / kPieceWidth);
  int32_t p = static_cast<int32_t>(s);
  if (p < 0) p = 0;
  if (p >= pieces_) p = pieces_ - 1;
  const double u = 2.0 * (s - p) - 1.0;
  const double* c = coefficients_.data() + static_cast<size_t>(p) * kTerms;
  // Estrin's scheme: shorter chains than Horner's for the same terms.
  const double u2 = u * u;
  const double u4 = u2 * u2;
  const double u8 = u4 * u4;
  const double a0 = c[0] + c[1] * u;
  const double a1 = c[2] + c[3] * u;
  const double a2 = c[4] + c[5] * u;
  const double a3 = c[6] + c[7] * u;
  const double a4 = c[8] + c[9] * u;
  const double a5 = c[10] + c[11] * u;
  const double b0 = a0 + a1 * u2;
  const double b1 = a2 + a3 * u2;
  const double b2 = a4 + a5 * u2;
  const double psi = (b0 + b1 * u4) + (b2 + c[12] * u4) * u8;
  return psi - y;
}

namespace {

// The process's tables, shared between threads; the oldest gives way when
// full (a variogram fit may try many orders).
class TableRegistry {
 public:
  std::shared_ptr<const MaternOrderTable> Find(uint64_t bits) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry& e : entries_) {
      if (e.bits == bits) return e.table;
    }
    return nullptr;
  }

  std::shared_ptr<const MaternOrderTable> Add(uint64_t bits, std::shared_ptr<const MaternOrderTable> table) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry& e : entries_) {
      if (e.bits == bits) return e.table;  // another thread built the same one
    }
    entries_[next_] = Entry{bits, std::move(table)};
    const size_t added = next_;
    next_ = (next_ + 1) % kEntries;
    return entries_[added].table;
  }

 private:
  static constexpr size_t kEntries = 32;
  struct Entry {
    uint64_t bits = 0;
    std::shared_ptr<const MaternOrderTable> table;
  };
  std::mutex mutex_;
  Entry entries_[kEntries];
  size_t next_ = 0;
};

TableRegistry& Registry() {
  static LazyStaticGuard<TableRegistry> registry;
  return registry.Get();
}

// The last few orders this thread evaluated: the lookup (plain values, so
// that reaching them needs no initialisation check) and the owners that keep
// the tables alive while this thread may use them.
struct ThreadTableLookup {
  static constexpr int32_t kEntries = 4;
  uint64_t bits[kEntries];
  const MaternOrderTable* tables[kEntries];
  int32_t next;
};

struct ThreadTableOwners {
  std::shared_ptr<const MaternOrderTable> tables[ThreadTableLookup::kEntries];
};

thread_local ThreadTableLookup t_lookup = {};
thread_local ThreadTableOwners t_owners;

const MaternOrderTable* TableFor(double nu) {
  uint64_t bits = 0;
  std::memcpy(&bits, &nu, sizeof bits);
  ThreadTableLookup& lookup = t_lookup;
  for (int32_t i = 0; i < ThreadTableLookup::kEntries; ++i) {
    if (lookup.tables[i] != nullptr && lookup.bits[i] == bits) return lookup.tables[i];
  }
  std::shared_ptr<const MaternOrderTable> table;
  try {
    TableRegistry& registry = Registry();
    table = registry.Find(bits);
    if (!table) table = registry.Add(bits, std::make_shared<const MaternOrderTable>(nu));
  } catch (...) {
    return nullptr;  // no memory for a table: the definition
  }
  const int32_t slot = lookup.next;
  lookup.next = (slot + 1) % ThreadTableLookup::kEntries;
  lookup.bits[slot] = bits;
  lookup.tables[slot] = table.get();
  t_owners.tables[slot] = std::move(table);
  return lookup.tables[slot];
}

}  // namespace

const MaternOrderTable* MaternOrderTableFor(double nu) { return TableFor(nu); }

double MaternCorrelationAt(double y, double nu) {
  const MaternOrderTable* table = TableFor(nu);
  if (table != nullptr && table->Covers(y)) return table->At(y);
  return MaternCorrelationDefinition(y, nu);
}

}  // namespace qe_ns
