// The record table that holds the rows of a cross-validation table: a plain
// table without record coordinates, or for polygon validation (type 4) a
// polygon table whose records can carry their polygons.
#pragma once

#include <memory>

#include "qeengine/cross_validation.h"
#include "qeengine/data_table.h"

namespace qe_ns {

// A new, empty, file-backed result table for the kind of validation (no
// fields yet); null when it cannot be created.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> CreateResultTable(CrossValidation::ValidationType type);

// A copy that owns its own records (and polygons); throws the integer 1 or
// std::bad_alloc when memory is short.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> CloneResultTable(const share_ns::DataTable<double, 0, 2>& table);

// Deletes the table; its record file's name goes at once, its pages are
// given back on a background thread (DataTable::DropRecordsInBackground).
void DisposeResultTable(std::unique_ptr<share_ns::DataTable<double, 0, 2>> table) noexcept;

}  // namespace qe_ns
