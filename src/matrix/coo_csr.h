// COO and CSR forms of a binary rows x patterns matrix: the COO-to-CSR
// conversion and the buffers the matrix builders write into directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Weighs the int32 offsets of an n_rows CSR and the int64 row starts of the
// COO conversion (NativeMemoryError when they do not fit the budget). Every
// CSR road weighs them so, and the budget refuses the same row counts on all.
void weigh_csr_offsets(int64_t n_rows);

}  // namespace dalmek
