// Python face of the matrix builders: the training matrix of a record and the
// matrix of new raw rows binned with its artefacts, as COO or CSR int32
// arrays. Arguments are checked and categories extracted with the lock held;
// only the native builder runs without it.
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "matrix/build_matrix.h"
#include "matrix/coo_csr.h"
#include "matrix/test_binning.h"
#include "matrix/test_categories.h"
#include "module/arg_helpers.h"
#include "module/bindings.h"
#include "module/native_call.h"

using dalmek::CooMatrix;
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

CooMatrix train_matrix(const TransactionDataCpp& td, const Patterns& patterns) {
    require_patterns(patterns);
    return call_without_gil(kTrainOom,
                            [&] { return dalmek::build_train_matrix_cpp(td, patterns); });
}

CooMatrix test_matrix(const RawMatrix& X_raw, const TransactionDataCpp& td,
                      const py::object& X_cat_raw, const Patterns& patterns) {
    validate_2d_array(X_raw, "X_raw");
    require_patterns(patterns);
    const dalmek::MatrixView view{X_raw.data(), X_raw.shape(0), X_raw.shape(1)};
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<uint8_t>> present;
    // Refused before the categories are read: both counts then fit int32.
    dalmek::check_test_shape(view.rows, view.cols, td);
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, static_cast<int32_t>(view.rows),
                              static_cast<int32_t>(view.cols), texts, present);
    return call_without_gil(kTestOom, [&] {
        return dalmek::build_test_matrix_cpp(view, td, texts, present, patterns);
    });
}

}  // namespace

void bind_build_matrix(py::module_& m) {
    m.def(
        "build_train_matrix",
        [](const TransactionDataCpp& td, const Patterns& patterns) {
            return coo_to_tuple(train_matrix(td, patterns));
        },
        py::arg("td"), py::arg("patterns"),
        "Build COO (rows, cols) arrays for the training binary pattern matrix.");

    m.def(
        "build_train_matrix_csr",
        [](const TransactionDataCpp& td, const Patterns& patterns) {
            return coo_to_csr_tuple(train_matrix(td, patterns),
                                    static_cast<int64_t>(td.transactions.size()),
                                    static_cast<int64_t>(patterns.size()));
        },
        py::arg("td"), py::arg("patterns"),
        "Build CSR (indptr, indices) arrays for the training binary pattern matrix.");

    m.def(
        "build_test_matrix",
        [](const RawMatrix& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
           const Patterns& patterns) {
            return coo_to_tuple(test_matrix(X_raw, td, X_cat_raw, patterns));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build pattern matrix in one pass.");

    m.def(
        "build_test_matrix_csr",
        [](const RawMatrix& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
           const Patterns& patterns) {
            const CooMatrix coo = test_matrix(X_raw, td, X_cat_raw, patterns);
            return coo_to_csr_tuple(coo, static_cast<int64_t>(X_raw.shape(0)),
                                    static_cast<int64_t>(patterns.size()));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build CSR (indptr, indices) arrays.");
}
