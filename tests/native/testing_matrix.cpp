// Internals of the matrix builders: the builder on raw transactions (with an
// injectable failure inside its parallel region), the plain builders it is
// checked against, the COO-to-CSR conversion on given vectors, test-row
// binning, and records with binning artefacts.
#include <new>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "matrix/build_matrix.h"
#include "matrix/test_binning.h"
#include "matrix/matrix_bind_helpers.h"
#include "matrix_reference.h"
#include "testing_bindings.h"

using dalmek::PatternEntry;
using dalmek::TransactionDataCpp;

namespace {

using ItemLists = std::vector<std::vector<int32_t>>;

// Builds one PatternEntry per list with only its items set; every other field keeps its default.
std::vector<PatternEntry> patterns_from(const ItemLists& item_lists) {
    std::vector<PatternEntry> patterns(item_lists.size());
    for (std::size_t j = 0; j < item_lists.size(); ++j) patterns[j].items = item_lists[j];
    return patterns;
}

// Returns the key's value converted to std::vector<T>, or an empty vector when the key is absent.
// A value that is present but cannot be converted makes cast throw.
template <typename T>
std::vector<T> get_or_empty(const py::dict& d, const char* key) {
    return d.contains(key) ? d[key].cast<std::vector<T>>() : std::vector<T>{};
}

// A record carrying only the members test-row binning reads; absent keys
// leave their member empty.
TransactionDataCpp make_binning_record(const py::dict& d) {
    TransactionDataCpp td;
    td.nb_col = get_or_empty<int32_t>(d, "nb_col");
    td.all_edges = get_or_empty<std::vector<double>>(d, "all_edges");
    td.col_min = get_or_empty<double>(d, "col_min");
    td.col_range = get_or_empty<double>(d, "col_range");
    td.is_cat_v = get_or_empty<bool>(d, "is_cat_v");
    td.is_int_v = get_or_empty<bool>(d, "is_int_v");
    td.is_precoded_v = get_or_empty<bool>(d, "is_precoded_v");
    td.cat_categories = get_or_empty<std::vector<std::string>>(d, "cat_categories");
    td.col_bin_item = get_or_empty<std::vector<int32_t>>(d, "col_bin_item");
    // The map and the stride are assigned only when their keys exist. An absent bkey_stride keeps
    // the record's default.
    if (d.contains("bn2id")) td.bn2id = d["bn2id"].cast<std::unordered_map<int32_t, int32_t>>();
    if (d.contains("bkey_stride")) td.bkey_stride = d["bkey_stride"].cast<int32_t>();
    return td;
}

using RawMatrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Holds the extracted category texts and presence flags, kept together so both binners receive the
// same pair.
struct TestCategories {
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<uint8_t>> present;
};

// The row and column counts come from X_raw's shape, and td.is_cat_v decides which columns are
// categorical.
TestCategories test_categories(const RawMatrix& X_raw, const TransactionDataCpp& td,
                               const py::object& X_cat_raw) {
    TestCategories categories;
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, static_cast<int32_t>(X_raw.shape(0)),
                              static_cast<int32_t>(X_raw.shape(1)), categories.texts,
                              categories.present);
    return categories;
}

// X_raw is a C-contiguous double array, so its pointer and two shape values describe it fully. The
// view is valid only while X_raw is alive.
dalmek::MatrixView view_of(const RawMatrix& X_raw) {
    return {X_raw.data(), X_raw.shape(0), X_raw.shape(1)};
}

// Items of each binned test row; an empty list is a row without items.
ItemLists binned_rows(const RawMatrix& X_raw, const TransactionDataCpp& td,
                      const py::object& X_cat_raw) {
    const TestCategories c = test_categories(X_raw, td, X_cat_raw);
    // Each binned row is copied out through its start pointer and lengths[i], giving plain lists
    // to compare with the reference.
    const dalmek::BinnedRows rows = dalmek::bin_test_rows(view_of(X_raw), td, c.texts, c.present);
    ItemLists out(static_cast<std::size_t>(rows.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int32_t* first = rows.row(static_cast<int64_t>(i));
        out[i].assign(first, first + rows.lengths[i]);
    }
    return out;
}

ItemLists reference_binned_rows(const RawMatrix& X_raw, const TransactionDataCpp& td,
                                const py::object& X_cat_raw) {
    const TestCategories c = test_categories(X_raw, td, X_cat_raw);
    const auto rows = dalmek_reference::bin_test_rows(view_of(X_raw), td, c.texts, c.present);
    // Row i spans [offsets[i], offsets[i+1]), so offsets has one more entry than there are rows.
    // For example, [0, 2, 2, 5] gives three rows holding 2, 0 and 3 items.
    ItemLists out(rows.offsets.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].assign(rows.items.begin() + rows.offsets[i],
                      rows.items.begin() + rows.offsets[i + 1]);
    return out;
}

// CSR output takes its dimensions from the caller; COO output carries only the coordinate vectors.
py::tuple reference_output(const dalmek_reference::CooMatrix& coo, bool csr, int64_t n_rows,
                           int64_t n_cols) {
    return csr ? coo_to_csr_tuple(coo.rows, coo.cols, n_rows, n_cols)
               : coo_to_tuple(coo.rows, coo.cols);
}

// COO, or CSR with n rows, of the fast builder over transactions.
py::tuple built_matrix(const ItemLists& transactions, const ItemLists& patterns, int32_t n,
                       bool csr, const dalmek::BlockHook& hook) {
    // The builder writes into the buffers handed out by csr() or coo(), and tuple() then returns
    // those arrays to Python.
    MatrixArrays arrays;
    const auto entries = patterns_from(patterns);
    if (csr)
        dalmek::build_matrix_csr(transactions, entries, n, arrays.csr(), hook);
    else
        dalmek::build_matrix_coo(transactions, entries, n, arrays.coo(), hook);
    return arrays.tuple();
}

}  // namespace

void bind_testing_matrix(py::module_& m) {
    m.def(
        "build_matrix",
        [](const ItemLists& transactions, const ItemLists& patterns, int32_t n, bool csr) {
            // An empty hook means no failure is injected.
            return built_matrix(transactions, patterns, n, csr, {});
        },
        py::arg("transactions"), py::arg("patterns"), py::arg("n"), py::arg("csr") = false);
    // Throws std::bad_alloc before row block fail_at (every block when -1) of
    // the counting pass, as a failed allocation inside the region would.
    m.def(
        "build_matrix_failing",
        [](const ItemLists& transactions, const ItemLists& patterns, int32_t n, int64_t fail_at,
           bool csr) {
            // A negative fail_at fails the first block reached. Any other value fails only that
            // block index, and a value past the last block never throws.
            auto hook = [fail_at](int64_t block) {
                if (fail_at < 0 || block == fail_at) throw std::bad_alloc();
            };
            return built_matrix(transactions, patterns, n, csr, hook);
        },
        py::arg("transactions"), py::arg("patterns"), py::arg("n"), py::arg("fail_at"),
        py::arg("csr") = false);
    m.def(
        "reference_build_matrix",
        [](const ItemLists& transactions, const ItemLists& patterns, int32_t n, bool csr) {
            const auto coo =
                dalmek_reference::build_matrix(transactions, patterns_from(patterns), n);
            // One column per pattern and n rows, matching the shape the fast builder is asked for.
            return reference_output(coo, csr, n, static_cast<int64_t>(patterns.size()));
        },
        py::arg("transactions"), py::arg("patterns"), py::arg("n"), py::arg("csr") = false);
    m.def(
        "reference_train_matrix",
        [](const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns, bool csr) {
            // The train matrix has one row per transaction of the record.
            const int32_t n = static_cast<int32_t>(td.transactions.size());
            const auto coo = dalmek_reference::build_matrix(td.transactions, patterns, n);
            return reference_output(coo, csr, n, static_cast<int64_t>(patterns.size()));
        },
        py::arg("td"), py::arg("patterns"), py::arg("csr") = false);
    m.def(
        "reference_test_matrix",
        [](const RawMatrix& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
           const std::vector<PatternEntry>& patterns, bool csr) {
            // Test rows use the reference binning here, so the whole chain is independent of the
            // fast builders.
            const TestCategories c = test_categories(X_raw, td, X_cat_raw);
            const auto rows =
                dalmek_reference::bin_test_rows(view_of(X_raw), td, c.texts, c.present);
            const auto coo = dalmek_reference::build_matrix(rows, patterns);
            // The row count is X_raw's row count, including rows that bin to no items.
            return reference_output(coo, csr, X_raw.shape(0),
                                    static_cast<int64_t>(patterns.size()));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        py::arg("csr") = false);
    m.def("coo_to_csr_tuple",
          [](const std::vector<int32_t>& rows, const std::vector<int32_t>& cols, int64_t n_rows,
             int64_t n_cols) { return coo_to_csr_tuple(rows, cols, n_rows, n_cols); });
    m.def("coo_to_tuple", [](const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) {
        return coo_to_tuple(rows, cols);
    });
    // nnz is a size_t, so pybind11 rejects a negative Python integer before the call.
    m.def("csr_entry_count", [](std::size_t nnz) { return dalmek::csr_entry_count(nnz); });
    // Builds the partial record that the two binding functions below read.
    m.def("make_binning_record", &make_binning_record);
    m.def("bin_test_rows", &binned_rows);
    m.def("reference_bin_test_rows", &reference_binned_rows);
}
