// COO and CSR forms of a binary rows x patterns matrix: the conversion of
// COO vectors into the int32 NumPy tuples the bindings return, and the
// arrays the matrix builders write into directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace dalmek {

// Throws std::overflow_error when nnz entries cannot be addressed by an int32
// CSR row pointer; returns nnz as int32 otherwise.
int32_t csr_entry_count(std::size_t nnz);

// CSR structure of nnz COO entries into caller-provided buffers: indptr gets
// n_rows + 1 offsets, indices nnz column ids, each row's slice sorted
// ascending (duplicates kept). Throws std::out_of_range "COO row out of CSR
// bounds" / "COO col out of CSR bounds" for entries outside the shape.
void coo_to_csr(const int32_t* rows, const int32_t* cols, std::size_t nnz, int64_t n_rows,
                int64_t n_cols, int32_t* indptr, int32_t* indices);

// Where a builder writes: the caller makes the arrays once their lengths are
// known and says where they are.
struct CooBuffers {
    int32_t* rows = nullptr;
    int32_t* cols = nullptr;
};
struct CsrBuffers {
    int32_t* indptr = nullptr;   // n_rows + 1 entries
    int32_t* indices = nullptr;  // one per entry
};
using CooAllocator = std::function<CooBuffers(std::size_t entries)>;
using CsrAllocator = std::function<CsrBuffers(int64_t n_rows, std::size_t entries)>;

// The two int32 NumPy arrays of a builder's result. Its allocators may be
// called without the interpreter lock (they take it to make the arrays);
// the object itself is made, read and destroyed with the lock held.
class MatrixArrays {
public:
    CooAllocator coo();
    // Weighs the row offsets as the COO conversion does before making them.
    CsrAllocator csr();
    // (rows, cols) or (indptr, indices).
    py::tuple tuple() const;

private:
    py::object first_;
    py::object second_;
};

}  // namespace dalmek

// (rows, cols) as new int32 arrays, in stored order.
py::tuple coo_to_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols);

// (indptr, indices) as new int32 arrays for an n_rows x n_cols matrix.
// Throws std::invalid_argument for unequal vectors or a negative shape.
py::tuple coo_to_csr_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                           int64_t n_rows, int64_t n_cols);
