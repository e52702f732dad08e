// Python face of the matrix builders: the training matrix of a record and the
// matrix of new raw rows binned with its artefacts, as COO or CSR int32
// arrays. Arguments are checked and categories extracted with the lock held;
// the native builder runs without it, taking it back only to make its arrays.
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "matrix/build_matrix.h"
#include "matrix/test_binning.h"
#include "matrix/matrix_bind_helpers.h"
#include "module/arg_helpers.h"
#include "module/bindings.h"
#include "module/native_call.h"

using dalmek::PatternEntry;
using dalmek::TransactionDataCpp;

namespace {

using RawMatrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Patterns = std::vector<PatternEntry>;

constexpr const char* kTrainOom = "DALMEK native OOM while building the training pattern matrix";
constexpr const char* kTestOom = "DALMEK native OOM while building the test pattern matrix";

void require_patterns(const Patterns& patterns) {
    if (patterns.empty())
        throw std::invalid_argument("patterns list is empty \u2014 nothing to build");
}

// The builder writes straight into the NumPy arrays, which it asks for once
// it knows their lengths.
py::tuple train_matrix(const TransactionDataCpp& td, const Patterns& patterns, bool csr) {
    require_patterns(patterns);
    MatrixArrays arrays;
    const int32_t n = static_cast<int32_t>(td.transactions.size());
    call_without_gil(kTrainOom, [&] {
        if (csr)
            dalmek::build_matrix_csr(td.transactions, patterns, n, arrays.csr());
        else
            dalmek::build_matrix_coo(td.transactions, patterns, n, arrays.coo());
    });
    return arrays.tuple();
}

py::tuple test_matrix(const RawMatrix& X_raw, const TransactionDataCpp& td,
                      const py::object& X_cat_raw, const Patterns& patterns, bool csr) {
    validate_2d_array(X_raw, "X_raw");
    require_patterns(patterns);
    const dalmek::MatrixView view{X_raw.data(), X_raw.shape(0), X_raw.shape(1)};
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<uint8_t>> present;
    // Refused before the categories are read: both counts then fit int32.
    dalmek::check_test_shape(view.rows, view.cols, td);
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, static_cast<int32_t>(view.rows),
                              static_cast<int32_t>(view.cols), texts, present);
    MatrixArrays arrays;
    call_without_gil(kTestOom, [&] {
        if (csr)
            dalmek::build_test_matrix_csr(view, td, texts, present, patterns, arrays.csr());
        else
            dalmek::build_test_matrix_coo(view, td, texts, present, patterns, arrays.coo());
    });
    return arrays.tuple();
}

// One entry point per output form: `csr` picks CSR (indptr, indices) arrays
// over COO (rows, cols).
void def_train_matrix(py::module_& m, const char* name, bool csr, const char* doc) {
    m.def(
        name,
        [csr](const TransactionDataCpp& td, const Patterns& patterns) {
            return train_matrix(td, patterns, csr);
        },
        py::arg("td"), py::arg("patterns"), doc);
}

void def_test_matrix(py::module_& m, const char* name, bool csr, const char* doc) {
    m.def(
        name,
        [csr](const RawMatrix& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
              const Patterns& patterns) {
            return test_matrix(X_raw, td, X_cat_raw, patterns, csr);
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"), doc);
}

}  // namespace

void bind_build_matrix(py::module_& m) {
    def_train_matrix(m, "build_train_matrix", false,
                     "Build COO (rows, cols) arrays for the training binary pattern matrix.");
    def_train_matrix(m, "build_train_matrix_csr", true,
                     "Build CSR (indptr, indices) arrays for the training binary pattern matrix.");
    def_test_matrix(m, "build_test_matrix", false,
                    "Apply training bins to test data and build pattern matrix in one pass.");
    def_test_matrix(m, "build_test_matrix_csr", true,
                    "Apply training bins to test data and build CSR (indptr, indices) arrays.");
}
