// Argument checks shared by the entry bindings. They run with the interpreter
// lock held, before it is released for the native core; every failure is a
// std::invalid_argument (ValueError) unless a Python operation fails first.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/prepare_transactions.h"

namespace py = pybind11;

// 2 dimensions, at least one row, C-contiguous.
void validate_2d_array(const py::array& array, const std::string& name);

// 1 dimension; length == expected_length unless expected_length < 0.
void validate_1d_array(const py::array& array, const std::string& name, int64_t expected_length);

// A label value as the label refusals show it: the shortest text that reads
// back as the value.
std::string label_value_text(double value);
std::string label_value_text(int64_t value);
std::string label_value_text(uint64_t value);

// The refusal of the first label of `labels` (read as T, in C order) that the
// binding cannot take, or "" when there is none or the labels cannot be read
// as T (their own conversion then reports them). For floating T a value that
// is not finite or has a fraction gives "<name> contains non-integer label at
// index i, got v"; otherwise outside(v), when not null, names the rule the
// value breaks: "<name> contains <outside(v)> at index i, got v".
template <typename T, typename Outside>
std::string first_label_refusal(const py::array& labels, const std::string& name,
                                Outside&& outside) {
    using Values = py::array_t<T, py::array::c_style | py::array::forcecast>;
    const Values values = Values::ensure(labels);  // clears the error when it fails
    if (!values) return {};
    const T* v = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        const char* rule = nullptr;
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(v[i]) || std::trunc(v[i]) != v[i]) rule = "non-integer label";
        }
        if (rule == nullptr) rule = outside(v[i]);
        if (rule != nullptr)
            return name + " contains " + rule + " at index " + std::to_string(i) + ", got " +
                   label_value_text(v[i]);
    }
    return {};
}

// Labels as a binding's type caster takes them: any array-like cast to int64,
// unless refuse(the input as an array) finds a label the cast would change
// (0.5 or NaN into class 0, a value beyond the range wrapped). Then the input
// is kept with that refusal, which waits until the shape of the labels has
// been checked.
struct LabelInput {
    py::array values;  // int64 and C-contiguous when `refusal` is empty
    std::string refusal;
};

template <typename Refuse>
bool load_label_input(py::handle src, bool convert, LabelInput& labels, Refuse&& refuse) {
    using LabelArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    const py::array raw = py::array::ensure(src);
    if (raw) {
        labels.refusal = refuse(raw);
        if (!labels.refusal.empty()) {
            labels.values = raw;
            return true;
        }
    }
    py::detail::make_caster<LabelArray> array;
    if (!array.load(src, convert)) return false;
    labels.values = py::detail::cast_op<LabelArray&&>(std::move(array));
    return true;
}

// Labels under the miners' rule: floating-point input must hold integers
// within the int64 range ("<name> contains non-integer label at index i, got
// v", "<name> contains label outside the int64 range at index i, got v");
// any other input is cast as it is.
std::string int64_label_refusal(const py::array& raw, const std::string& name);

// Throws the refusal that waits in `labels` (std::invalid_argument), if any.
void throw_label_refusal(const LabelInput& labels);

// K >= 1, L in {-1, 1, 2, 3}, G >= 0 (NaN and -0.0 pass), in that order.
void validate_mining_params(int32_t K, int32_t L, double G);

// Fills the category texts and presence flags of every categorical column of
// X_cat_raw (None = no categorical data): n_cols lists each, a column not
// marked in is_cat (or beyond its end) left empty.
void extract_cat_data(const py::object& X_cat_raw, const py::array_t<uint8_t>& is_cat,
                      int32_t n_rows, int32_t n_cols,
                      std::vector<std::vector<std::string>>& cat_raw_strs,
                      std::vector<std::vector<uint8_t>>& cat_present);

// A 1-D uint8 mask read through its stride (uint8 has itemsize 1).
inline dalmek::StridedView<uint8_t> mask_view(const py::array_t<uint8_t>& mask) {
    return {mask.data(), static_cast<int64_t>(mask.shape(0)),
            static_cast<int64_t>(mask.strides(0))};
}

// The pre-coded mask of p columns: all false for None, else the object cast
// to a 1-D uint8 array of exactly p entries (std::invalid_argument
// "is_precoded length must equal number of columns" otherwise).
std::vector<bool> precoded_mask(const py::object& is_precoded, py::ssize_t p);

// One column of raw categorical values, column `column_index` of X_cat_raw:
// converted to a NumPy array, its tolist() read for n_rows values, each
// classified by the category-text rule (None or a float-NaN value missing;
// str as UTF-8; anything else str(value)). A column whose tolist() is not a
// list (a scalar or 0-d array) raises TypeError, one of another length than
// n_rows std::invalid_argument "X_cat_raw column {j} has {m} values, expected
// {n} (one per row)"; Python errors of the conversions propagate unchanged.
// Shared with the test-side extraction of the matrix builders.
void extract_cat_column(const py::handle& column, int64_t column_index, int32_t n_rows,
                        std::vector<std::string>& texts, std::vector<uint8_t>& present);
