#include "framework/cross_validation_result_table.h"

#include <new>

namespace qe_ns {

std::unique_ptr<share_ns::DataTable<double, 0, 2>> CreateResultTable(CrossValidation::ValidationType type) {
  if (type == CrossValidation::eHostPolygonRows) return nullptr;  // polygon tables: pending
  auto table = std::unique_ptr<share_ns::DataTable<double, 0, 2>>(new (std::nothrow)
                                                                      share_ns::DataTable<double, 0, 2>(false));
  if (!table || !table->Init(0, nullptr, nullptr)) return nullptr;
  return table;
}

std::unique_ptr<share_ns::DataTable<double, 0, 2>> CloneResultTable(const share_ns::DataTable<double, 0, 2>& table) {
  return std::make_unique<share_ns::DataTable<double, 0, 2>>(table);
}

}  // namespace qe_ns
