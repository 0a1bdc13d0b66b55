/*
 * Makes, copies and disposes of the record table behind a cross-validation result, choosing
 * between a polygon table and a plain one. Callers hold either through the base type, so a copy
 * finds the kind again from the object itself.
 */
#include "framework/cross_validation_result_table.h"

#include <new>

#include "runtime/floating_point_reset.h"
#include "qeengine/polygon_table.h"

namespace qe_ns {

using ResultTable = share_ns::DataTable<double, 0, 2>;

std::unique_ptr<ResultTable> CreateResultTable(CrossValidation::ValidationType type) {
  if (type == CrossValidation::eHostPolygonRows) {
    // A polygon table, so that each result record can carry its polygon.
    auto polygons = std::unique_ptr<share_ns::DataTablePolygonsImpl>(new (std::nothrow)
                                                                          share_ns::DataTablePolygonsImpl());
    if (!polygons || !polygons->Init(0, nullptr, nullptr) || !polygons->InitStorages()) return nullptr;
    return polygons;
  }
  auto table = std::unique_ptr<ResultTable>(new (std::nothrow) ResultTable(false));
  if (!table || !table->Init(0, nullptr, nullptr)) return nullptr;
  return table;
}

std::unique_ptr<ResultTable> CloneResultTable(const ResultTable& table) {
  // A copy made through the base type alone would lose the polygons, so the dynamic type is tested
  // first.
  if (const auto* polygons = dynamic_cast<const share_ns::DataTablePolygonsImpl*>(&table)) {
    return std::make_unique<share_ns::DataTablePolygonsImpl>(*polygons);
  }
  return std::make_unique<ResultTable>(table);
}

void DisposeResultTable(std::unique_ptr<ResultTable> table) noexcept {
  if (!table) return;
  // Must come before the reset, while the table still exists.
  table->DropRecordsInBackground();
  table.reset();
}

}  // namespace qe_ns
