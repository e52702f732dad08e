#include "module/arg_helpers.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

template <typename T>
std::string number_text(T value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Owns a new reference returned by the C API; a null result means a Python
// error is set, which propagates unchanged.
py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Checked element access: IndexError (or TypeError) instead of a wild read,
// and a reference of our own so a __str__ that mutates the container cannot
// free the element under us.
py::object sequence_item(const py::handle& sequence, int64_t index) {
    return steal_or_throw(PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(index)));
}

std::string utf8_text(const py::handle& str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// The category-text rule: None and float-NaN values are missing, a str is its
// own text, anything else is str(value). Returns false for a missing value.
bool category_text(const py::handle& value, std::string& text) {
    if (value.is_none()) return false;
    if (PyUnicode_Check(value.ptr())) {
        text = utf8_text(value);
        return true;
    }
    if (PyObject* as_float = PyNumber_Float(value.ptr())) {
        const double number = PyFloat_AS_DOUBLE(as_float);
        Py_DECREF(as_float);
        if (std::isnan(number)) return false;
    } else {
        // Not convertible to float: an ordinary present value. The probe's
        // error must not stay set, or the next C-API call would misreport it.
        PyErr_Clear();
    }
    text = utf8_text(steal_or_throw(PyObject_Str(value.ptr())));
    return true;
}

// The rule a float label outside the int64 range breaks, or null.
const char* outside_int64(double value) {
    // -2^63 <= v < 2^63, the doubles that convert to int64.
    const bool in_range = value >= -9223372036854775808.0 && value < 9223372036854775808.0;
    return in_range ? nullptr : "label outside the int64 range";
}

}  // namespace

std::string int64_label_refusal(const py::array& raw, const std::string& name) {
    return raw.dtype().kind() == 'f' ? first_label_refusal<double>(raw, name, outside_int64)
                                     : std::string();
}

void throw_label_refusal(const LabelInput& labels) {
    if (!labels.refusal.empty()) throw std::invalid_argument(labels.refusal);
}

std::string label_value_text(double value) { return number_text(value); }
std::string label_value_text(int64_t value) { return number_text(value); }
std::string label_value_text(uint64_t value) { return number_text(value); }

void validate_2d_array(const py::array& array, const std::string& name) {
    if (array.ndim() != 2)
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(array.ndim()) +
                                    "-D");
    if (array.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
    if (!(array.flags() & py::array::c_style))
        throw std::invalid_argument(name + " must be C-contiguous");
}

void validate_1d_array(const py::array& array, const std::string& name, int64_t expected_length) {
    if (array.ndim() != 1)
        throw std::invalid_argument(name + " must be 1-D, got " + std::to_string(array.ndim()) +
                                    "-D");
    const int64_t length = static_cast<int64_t>(array.shape(0));
    if (expected_length >= 0 && length != expected_length)
        throw std::invalid_argument(name + " length " + std::to_string(length) +
                                    " does not match expected " + std::to_string(expected_length));
}

void validate_mining_params(int32_t K, int32_t L, double G) {
    if (K < 1) throw std::invalid_argument("K (topK) must be > 0, got " + std::to_string(K));
    if (L != -1 && L != 1 && L != 2 && L != 3)
        throw std::invalid_argument("L must be -1, 1, 2, or 3, got " + std::to_string(L));
    if (G < 0) {
        // std::to_string follows the process locale; the message must not.
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text.setf(std::ios::fixed);
        text.precision(6);
        text << G;
        throw std::invalid_argument("G must be >= 0, got " + text.str());
    }
}

std::vector<bool> precoded_mask(const py::object& is_precoded, py::ssize_t p) {
    std::vector<bool> flags(static_cast<std::size_t>(p), false);
    if (is_precoded.is_none()) return flags;
    const py::array_t<uint8_t> arr(is_precoded);
    if (arr.size() != p)
        throw std::invalid_argument("is_precoded length must equal number of columns");
    const auto view = arr.unchecked<1>();
    for (py::ssize_t j = 0; j < p; ++j) flags[j] = view(j) != 0;
    return flags;
}

void extract_cat_column(const py::handle& column, int64_t column_index, int32_t n_rows,
                        std::vector<std::string>& texts, std::vector<uint8_t>& present) {
    const std::size_t rows = n_rows > 0 ? static_cast<std::size_t>(n_rows) : 0;
    texts.assign(rows, std::string());
    present.assign(rows, 0);
    py::object values = py::module_::import("numpy").attr("asarray")(column).attr("tolist")();
    // A 0-d array's tolist() is a bare scalar (a str would even be indexable
    // character by character), not a column of values.
    if (!PyList_Check(values.ptr()))
        throw py::type_error("categorical column must be a 1-D sequence of values, got " +
                             std::string(Py_TYPE(values.ptr())->tp_name));
    // Category texts are paired with rows by position: a column of another
    // length (say whole-data categories next to a split of X) would pair the
    // wrong rows.
    const auto length = static_cast<int64_t>(PyList_GET_SIZE(values.ptr()));
    if (length != static_cast<int64_t>(rows))
        throw std::invalid_argument("X_cat_raw column " + std::to_string(column_index) + " has " +
                                    std::to_string(length) + " values, expected " +
                                    std::to_string(rows) + " (one per row)");
    for (std::size_t i = 0; i < rows; ++i) {
        py::object value = sequence_item(values, static_cast<int64_t>(i));
        if (category_text(value, texts[i])) present[i] = 1;
    }
}

void extract_cat_data(const py::object& X_cat_raw, const py::array_t<uint8_t>& is_cat,
                      int32_t n_rows, int32_t n_cols,
                      std::vector<std::vector<std::string>>& cat_raw_strs,
                      std::vector<std::vector<uint8_t>>& cat_present) {
    const std::size_t cols = n_cols > 0 ? static_cast<std::size_t>(n_cols) : 0;
    cat_raw_strs.assign(cols, {});
    cat_present.assign(cols, {});
    if (X_cat_raw.is_none()) return;

    const auto mask = is_cat.unchecked<1>();
    py::object columns = PyList_Check(X_cat_raw.ptr())
                             ? py::reinterpret_borrow<py::object>(X_cat_raw)
                             : steal_or_throw(PySequence_List(X_cat_raw.ptr()));
    for (std::size_t j = 0; j < cols; ++j) {
        if (static_cast<py::ssize_t>(j) >= mask.shape(0) || mask(j) == 0) continue;
        py::object column = sequence_item(columns, static_cast<int64_t>(j));
        if (column.is_none()) continue;
        extract_cat_column(column, static_cast<int64_t>(j), n_rows, cat_raw_strs[j],
                           cat_present[j]);
    }
}
