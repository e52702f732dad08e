/*
 * Gives the matrix builders int32 NumPy arrays to write into and turns COO vectors or raw test
 * columns into Python-side results. A MatrixArrays object lends the builder an allocator; when the
 * builder calls it, the allocator makes the arrays and stores them in the object's two slots, and
 * tuple() then returns them. So the allocator must be called before tuple(), and the object must
 * outlive every use of its allocator.
 */
#include "matrix/matrix_bind_helpers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>

#include "module/arg_helpers.h"
#include "module/native_call.h"

namespace {

void require_equal_lengths(const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) {
    if (rows.size() != cols.size())
        throw std::invalid_argument("COO row/column vectors must have equal length");
}

py::array_t<int32_t> int32_array(std::size_t size) {
    return py::array_t<int32_t>(static_cast<py::ssize_t>(size));
}

// The lock is taken here because the builder may call the allocator without it. The slot owns the
// new array, so the returned pointer stays valid as long as the slot keeps it; a second call
// replaces the earlier array.
int32_t* make_int32_array(py::object& slot, std::size_t size) {
    py::gil_scoped_acquire hold;
    auto array = int32_array(size);
    int32_t* data = array.mutable_data();
    slot = std::move(array);
    return data;
}

}  // namespace

dalmek::CooAllocator MatrixArrays::coo() {
    // Captures this, so the builder must be done with the allocator before the MatrixArrays object
    // is destroyed.
    return [this](std::size_t entries) {
        dalmek::CooBuffers out;
        out.rows = make_int32_array(first_, entries);
        out.cols = make_int32_array(second_, entries);
        return out;
    };
}

dalmek::CsrAllocator MatrixArrays::csr() {
    return [this](int64_t n_rows, std::size_t entries) {
        // The offsets are weighed before they are made, so a row count over the budget fails
        // before any array exists.
        dalmek::weigh_csr_offsets(n_rows);
        dalmek::CsrBuffers out;
        // Takes n_rows + 1 slots, e.g. 4 offsets for 3 rows.
        out.indptr = make_int32_array(first_, static_cast<std::size_t>(n_rows) + 1);
        out.indices = make_int32_array(second_, entries);
        return out;
    };
}

py::tuple MatrixArrays::tuple() const { return py::make_tuple(first_, second_); }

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
    // The entry count is checked before any array is made, so a count above the int32 maximum
    // throws the overflow error first.
    dalmek::csr_entry_count(rows.size());
    translate_memory_errors("DALMEK native OOM building CSR arrays",
                            [n_rows] { dalmek::weigh_csr_offsets(n_rows); });
    auto indptr = int32_array(static_cast<std::size_t>(n_rows) + 1);
    auto indices = int32_array(rows.size());
    // Row or column ids outside the shape throw here; the half-filled arrays are then dropped.
    dalmek::coo_to_csr(rows.data(), cols.data(), rows.size(), n_rows, n_cols,
                       indptr.mutable_data(), indices.mutable_data());
    return py::make_tuple(std::move(indptr), std::move(indices));
}

void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               int32_t n_rows, int32_t n_cols,
                               std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<uint8_t>>& cat_present) {
    cat_raw_strs.clear();
    cat_present.clear();
    // Returning here leaves both outputs empty, with no per-column lists.
    if (X_cat_raw.is_none() || n_cols <= 0 || is_cat_v.size() != static_cast<std::size_t>(n_cols))
        return;
    cat_raw_strs.resize(static_cast<std::size_t>(n_cols));
    cat_present.resize(static_cast<std::size_t>(n_cols));
    // A list is used as it is; any other iterable goes through list(...).
    const py::list columns = py::isinstance<py::list>(X_cat_raw)
                                 ? py::reinterpret_borrow<py::list>(X_cat_raw)
                                 : py::list(X_cat_raw);
    for (int32_t j = 0; j < n_cols; ++j) {
        if (!is_cat_v[j]) continue;
        const py::object column = columns[j];
        // A None column, like an unmarked one, keeps empty lists.
        if (column.is_none()) continue;
        extract_cat_column(column, j, n_rows, cat_raw_strs[j], cat_present[j]);
    }
}
