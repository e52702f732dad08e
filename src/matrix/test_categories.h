// Category texts of raw test rows, gathered with the interpreter lock held
// before test-row binning runs without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Per column of the test matrix, the category texts and presence flags of the
// columns that is_cat_v marks, by the same rule as the training side. Both
// outputs stay empty (no lists at all) when X_cat_raw is None, n_cols <= 0 or
// the mask length differs from n_cols. Python errors of the conversions
// propagate unchanged.
void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               int32_t n_rows, int32_t n_cols,
                               std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<uint8_t>>& cat_present);
