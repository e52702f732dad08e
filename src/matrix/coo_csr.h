// COO and CSR forms of a binary rows x patterns matrix, and their conversion
// into the int32 NumPy tuples the bindings return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace dalmek {

// Present entries as (row, column) pairs: two equal-length vectors.
struct CooMatrix {
    std::vector<int32_t> rows;
    std::vector<int32_t> cols;
};

// Throws std::overflow_error when nnz entries cannot be addressed by an int32
// CSR row pointer; returns nnz as int32 otherwise.
int32_t csr_entry_count(std::size_t nnz);

// CSR structure of nnz COO entries into caller-provided buffers: indptr gets
// n_rows + 1 offsets, indices nnz column ids, each row's slice sorted
// ascending (duplicates kept). Throws std::out_of_range "COO row out of CSR
// bounds" / "COO col out of CSR bounds" for entries outside the shape.
void coo_to_csr(const int32_t* rows, const int32_t* cols, std::size_t nnz, int64_t n_rows,
                int64_t n_cols, int32_t* indptr, int32_t* indices);

}  // namespace dalmek

// (rows, cols) as new int32 arrays, in stored order.
py::tuple coo_to_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols);

// (indptr, indices) as new int32 arrays for an n_rows x n_cols matrix.
// Throws std::invalid_argument for unequal vectors or a negative shape.
py::tuple coo_to_csr_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                           int64_t n_rows, int64_t n_cols);

inline py::tuple coo_to_tuple(const dalmek::CooMatrix& coo) {
    return coo_to_tuple(coo.rows, coo.cols);
}

inline py::tuple coo_to_csr_tuple(const dalmek::CooMatrix& coo, int64_t n_rows, int64_t n_cols) {
    return coo_to_csr_tuple(coo.rows, coo.cols, n_rows, n_cols);
}
