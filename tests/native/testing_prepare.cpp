// Transaction preparation with its test-only knobs (the stripe size of the
// row coding and the category-code cache), and the record members that have
// no Python property.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/prepare_internal.h"
#include "module/arg_helpers.h"
#include "testing_bindings.h"

namespace {

// Takes the arguments of prepare_transactions plus three knobs and builds a PrepTuning from them.
dalmek::TransactionDataCpp prepare_tuned(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& X,
    const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& y, int32_t B,
    const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& is_cat,
    const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& is_int,
    const py::object& X_cat_raw, const std::vector<bool>& is_precoded, int64_t stripe_rows,
    std::optional<bool> cache_cat_codes, bool plain) {
    // Rejected before any work, so a zero or negative stripe never reaches the row coding.
    if (stripe_rows < 1) throw std::invalid_argument("stripe_rows must be >= 1");
    // The row and column counts come from X's shape, cast to int32.
    const auto n = static_cast<int32_t>(X.shape(0)), p = static_cast<int32_t>(X.shape(1));
    dalmek::CategoryColumns cats;
    // Fills cats.texts and cats.present from X_cat_raw for the columns marked in is_cat, sized by
    // n and p.
    extract_cat_data(X_cat_raw, is_cat, n, p, cats.texts, cats.present);
    dalmek::PrepTuning tuning;
    tuning.stripe_rows = stripe_rows;
    // None stays std::nullopt, which leaves the cache choice to the preparation; True or False
    // forces it.
    tuning.cache_cat_codes = cache_cat_codes;
    tuning.plain = plain;
    // The label, is_cat and is_int arrays are passed as (data, length, 1) views; cats is moved
    // into the call, so it must not be used after this line.
    return dalmek::prepare_transactions_tuned(
        {X.data(), n, p}, {y.data(), static_cast<int64_t>(y.size()), 1}, B, {},
        {is_cat.data(), static_cast<int64_t>(is_cat.size()), 1},
        {is_int.data(), static_cast<int64_t>(is_int.size()), 1}, is_precoded, std::move(cats),
        nullptr, nullptr, tuning);
}

// The record members that have no Python property.
py::dict hidden_members(const dalmek::TransactionDataCpp& td) {
    // Copies these members into a new dict for tests, since they have no Python property of their
    // own.
    py::dict d;
    d["col_bin_item"] = td.col_bin_item;
    d["bin_weights"] = td.bin_weights;
    d["col_corr"] = td.col_corr;
    d["transaction_utils"] = td.transaction_utils;
    d["row_count"] = td.row_count;
    d["col_count"] = td.col_count;
    return d;
}

}  // namespace

void bind_testing_prepare(py::module_& m) {
    m.def("prepare_transactions_tuned", &prepare_tuned, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded"), py::arg("stripe_rows"), py::arg("cache_cat_codes") = py::none(),
          py::arg("plain") = false,
          "prepare_transactions (default column names, no interaction pairs) with a chosen "
          "stripe size, optionally the category-code cache forced on or off, and optionally "
          "the plain path (columns read down X, rows coded from X again).");
    m.def("prepare_hidden_members", &hidden_members);
}
