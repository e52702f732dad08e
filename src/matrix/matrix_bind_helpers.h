// Python side of the matrix builders: the int32 NumPy arrays they write into,
// the COO and CSR tuples made from COO vectors, and the category texts of raw
// test rows, gathered with the interpreter lock held before test-row binning
// runs without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "matrix/coo_csr.h"

namespace py = pybind11;

// The two int32 NumPy arrays of a builder's result. Its allocators may be
// called without the interpreter lock (they take it to make the arrays);
// the object itself is made, read and destroyed with the lock held.
class MatrixArrays {
public:
    dalmek::CooAllocator coo();
    // Weighs the row offsets as the COO conversion does before making them.
    dalmek::CsrAllocator csr();
    // (rows, cols) or (indptr, indices).
    py::tuple tuple() const;

private:
    py::object first_;
    py::object second_;
};

// (rows, cols) as new int32 arrays, in stored order.
py::tuple coo_to_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols);

// (indptr, indices) as new int32 arrays for an n_rows x n_cols matrix.
// Throws std::invalid_argument for unequal vectors or a negative shape.
py::tuple coo_to_csr_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                           int64_t n_rows, int64_t n_cols);

// Per column of the test matrix, the category texts and presence flags of the
// columns that is_cat_v marks, by the same rule as the training side. Both
// outputs stay empty (no lists at all) when X_cat_raw is None, n_cols <= 0 or
// the mask length differs from n_cols. Python errors of the conversions
// propagate unchanged.
void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               int32_t n_rows, int32_t n_cols,
                               std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<uint8_t>>& cat_present);
