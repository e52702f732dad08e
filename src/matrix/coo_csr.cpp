#include "matrix/coo_csr.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_guard.h"

namespace dalmek {

int32_t csr_entry_count(std::size_t nnz) {
    if (nnz > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error("COO entry count " + std::to_string(nnz) +
                                  " does not fit the int32 CSR indptr (at most 2147483647)");
    return static_cast<int32_t>(nnz);
}

void coo_to_csr(const int32_t* rows, const int32_t* cols, std::size_t nnz, int64_t n_rows,
                int64_t n_cols, int32_t* indptr, int32_t* indices) {
    csr_entry_count(nnz);
    // Row starts are counted in 64 bits; the entry-count check above bounds
    // every prefix sum, so the int32 copy cannot wrap.
    std::vector<int64_t> start(static_cast<std::size_t>(n_rows) + 1, 0);
    for (std::size_t k = 0; k < nnz; ++k) {
        const int32_t r = rows[k];
        if (r < 0 || r >= n_rows) throw std::out_of_range("COO row out of CSR bounds");
        ++start[static_cast<std::size_t>(r) + 1];
    }
    for (int64_t r = 0; r < n_rows; ++r) start[r + 1] += start[r];
    for (int64_t r = 0; r <= n_rows; ++r) indptr[r] = static_cast<int32_t>(start[r]);

    std::vector<int64_t>& cursor = start;  // reused: start[r] advances through row r
    for (std::size_t k = 0; k < nnz; ++k) {
        const int32_t c = cols[k];
        if (c < 0 || c >= n_cols) throw std::out_of_range("COO col out of CSR bounds");
        indices[cursor[rows[k]]++] = c;
    }
    for (int64_t r = 0; r < n_rows; ++r) std::sort(indices + indptr[r], indices + indptr[r + 1]);
}

// The row count is the caller's: its offsets are weighed before they are made.
void weigh_csr_offsets(int64_t n_rows) {
    ensure_table_fits(static_cast<uint64_t>(n_rows) + 1, sizeof(int32_t) + sizeof(int64_t),
                      "CSR row offsets(n_rows=" + std::to_string(n_rows) + ")");
}

}  // namespace dalmek
