// Internals of the matrix builders: the builder on raw transactions (with an
// injectable failure inside its parallel region), the COO-to-CSR conversion
// on given vectors, test-row binning, and records with binning artefacts.
#include <new>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "matrix/build_matrix.h"
#include "matrix/coo_csr.h"
#include "matrix/test_binning.h"
#include "matrix/test_categories.h"
#include "testing_bindings.h"

using dalmek::PatternEntry;
using dalmek::TransactionDataCpp;

namespace {

using ItemLists = std::vector<std::vector<int32_t>>;

std::vector<PatternEntry> patterns_from(const ItemLists& item_lists) {
    std::vector<PatternEntry> patterns(item_lists.size());
    for (std::size_t j = 0; j < item_lists.size(); ++j) patterns[j].items = item_lists[j];
    return patterns;
}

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
    if (d.contains("bn2id")) td.bn2id = d["bn2id"].cast<std::unordered_map<int32_t, int32_t>>();
    if (d.contains("bkey_stride")) td.bkey_stride = d["bkey_stride"].cast<int32_t>();
    return td;
}

using RawMatrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Items of each binned test row; an empty list is a row without items.
ItemLists binned_rows(const RawMatrix& X_raw, const TransactionDataCpp& td,
                      const py::object& X_cat_raw) {
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<uint8_t>> present;
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, static_cast<int32_t>(X_raw.shape(0)),
                              static_cast<int32_t>(X_raw.shape(1)), texts, present);
    const dalmek::MatrixView view{X_raw.data(), X_raw.shape(0), X_raw.shape(1)};
    const dalmek::FlatRows rows = dalmek::bin_test_rows(view, td, texts, present);
    ItemLists out(rows.offsets.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].assign(rows.items.begin() + rows.offsets[i], rows.items.begin() + rows.offsets[i + 1]);
    return out;
}

}  // namespace

void bind_testing_matrix(py::module_& m) {
    m.def("build_matrix", [](const ItemLists& transactions, const ItemLists& patterns, int32_t n) {
        return coo_to_tuple(dalmek::build_matrix_cpp(transactions, patterns_from(patterns), n));
    });
    // Throws std::bad_alloc before pattern fail_at (every pattern when -1)
    // inside the parallel region, as a worker's buffer growth would.
    m.def("build_matrix_failing",
          [](const ItemLists& transactions, const ItemLists& patterns, int32_t n, int64_t fail_at) {
              auto hook = [fail_at](int64_t j) {
                  if (fail_at < 0 || j == fail_at) throw std::bad_alloc();
              };
              return coo_to_tuple(
                  dalmek::build_matrix_cpp(transactions, patterns_from(patterns), n, hook));
          });
    m.def("coo_to_csr_tuple",
          [](const std::vector<int32_t>& rows, const std::vector<int32_t>& cols, int64_t n_rows,
             int64_t n_cols) { return coo_to_csr_tuple(rows, cols, n_rows, n_cols); });
    m.def("coo_to_tuple", [](const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) {
        return coo_to_tuple(rows, cols);
    });
    m.def("csr_entry_count", [](std::size_t nnz) { return dalmek::csr_entry_count(nnz); });
    m.def("make_binning_record", &make_binning_record);
    m.def("bin_test_rows", &binned_rows);
}
