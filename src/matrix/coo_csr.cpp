#include "matrix/coo_csr.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "core/memory_guard.h"
#include "module/native_call.h"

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

}  // namespace dalmek

namespace {

void require_equal_lengths(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) {
    if (rows.size() != cols.size())
        throw std::invalid_argument("COO row/column vectors must have equal length");
}

py::array_t<int32_t> int32_array(std::size_t size) {
    return py::array_t<int32_t>(static_cast<py::ssize_t>(size));
}

// The row count is the caller's: its int32 offsets and the int64 row starts
// of the COO conversion are weighed before either is made. The builders that
// write the offsets themselves weigh them the same way, so the budget refuses
// the same row counts on both roads.
void weigh_csr_offsets(int64_t n_rows) {
    dalmek::ensure_table_fits(static_cast<uint64_t>(n_rows) + 1, sizeof(int32_t) + sizeof(int64_t),
                              "CSR row offsets(n_rows=" + std::to_string(n_rows) + ")");
}

int32_t* make_int32_array(py::object& slot, std::size_t size) {
    py::gil_scoped_acquire hold;
    auto array = int32_array(size);
    int32_t* data = array.mutable_data();
    slot = std::move(array);
    return data;
}

}  // namespace

py::tuple coo_to_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) {
    require_equal_lengths(rows, cols);
    auto out_rows = int32_array(rows.size());
    auto out_cols = int32_array(cols.size());
    std::copy(rows.begin(), rows.end(), out_rows.mutable_data());
    std::copy(cols.begin(), cols.end(), out_cols.mutable_data());
    return py::make_tuple(std::move(out_rows), std::move(out_cols));
}

py::tuple coo_to_csr_tuple(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols,
                           int64_t n_rows, int64_t n_cols) {
    require_equal_lengths(rows, cols);
    if (n_rows < 0 || n_cols < 0)
        throw std::invalid_argument("n_rows and n_cols must be non-negative");
    dalmek::csr_entry_count(rows.size());
    translate_memory_errors("DALMEK native OOM building CSR arrays",
                            [n_rows] { weigh_csr_offsets(n_rows); });
    auto indptr = int32_array(static_cast<std::size_t>(n_rows) + 1);
    auto indices = int32_array(rows.size());
    dalmek::coo_to_csr(rows.data(), cols.data(), rows.size(), n_rows, n_cols,
                       indptr.mutable_data(), indices.mutable_data());
    return py::make_tuple(std::move(indptr), std::move(indices));
}

namespace dalmek {

CooAllocator MatrixArrays::coo() {
    return [this](std::size_t entries) {
        CooBuffers out;
        out.rows = make_int32_array(first_, entries);
        out.cols = make_int32_array(second_, entries);
        return out;
    };
}

CsrAllocator MatrixArrays::csr() {
    return [this](int64_t n_rows, std::size_t entries) {
        weigh_csr_offsets(n_rows);
        CsrBuffers out;
        out.indptr = make_int32_array(first_, static_cast<std::size_t>(n_rows) + 1);
        out.indices = make_int32_array(second_, entries);
        return out;
    };
}

py::tuple MatrixArrays::tuple() const { return py::make_tuple(first_, second_); }

}  // namespace dalmek
