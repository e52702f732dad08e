/*
 * Checks and converts the Python arguments of the fused paths: the 2-D shape of X_num, the column
 * names and the labels. Labels pass through two stages. The FusedLabels caster scans float and
 * unsigned input for non-integer or out-of-range values and stores the first refusal instead of
 * throwing. check_label_range later throws that stored refusal, or else scans the int64 values for
 * labels outside the 32-bit range. The refusal waits so that a caller can check the shape of y
 * first.
 */
#include "l1/l1_bind_helpers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

void validate_2d_shape(const py::array& array, const std::string& name) {
    if (array.ndim() != 2)
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(array.ndim()) +
                                    "-D");
    // Zero rows are refused, but zero columns pass this check.
    if (array.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
}

namespace {

constexpr int64_t kLabelMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kLabelMin = std::numeric_limits<int32_t>::min();

template <typename T>
std::string number_text(T value) {
    char text[32];
    // 32 characters hold the longest text to_chars writes for an int64, a uint64 or a double in
    // its shortest form, so the result pointer is always in range.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// What is wrong with a label ("" when it is an integer in the 32-bit range),
// found without building any text: every label of every call passes here.
template <typename T>
const char* label_fault(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        // NaN, infinities and fractions are refused here, before the range tests, because every
        // comparison with NaN is false and would let it through.
        if (!std::isfinite(value) || std::trunc(value) != value) return "non-integer label";
    }
    // For double, 2147483647 converts exactly, so 2147483647.0 passes and 2147483648.0 is refused.
    if (value > static_cast<T>(kLabelMax)) return "label above 2147483647";
    if constexpr (std::is_signed_v<T>) {
        if (value < static_cast<T>(kLabelMin)) return "label below -2147483648";
    }
    return "";
}

// The refusal of the label at `index`, whose fault is `fault`.
template <typename T>
std::string label_refusal(const char* fault, T value, py::ssize_t index) {
    return std::string("y contains ") + fault + " at index " + std::to_string(index) + ", got " +
           number_text(value);
}

// The first refusal among the values of `raw` read as T (in C order), or "".
template <typename T>
std::string first_refusal(const py::array& raw) {
    using Values = py::array_t<T, py::array::c_style | py::array::forcecast>;
    const Values values = Values::ensure(raw);
    // An array that cannot be read as T gives no refusal here; the int64 cast of the caster then
    // reports its own error.
    if (!values) {
        PyErr_Clear();
        return {};
    }
    const T* v = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        const char* fault = label_fault(v[i]);
        // Only the first fault in C order is reported. For y = [0, 1.5, NaN] the text is "y
        // contains non-integer label at index 1, got 1.5".
        if (*fault != '\0') return label_refusal(fault, v[i], i);
    }
    return {};
}

std::string utf8_bytes(const py::handle& value, std::size_t position) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
    // The decode only validates the bytes. The decoded object is dropped, and the name keeps the
    // original bytes, which are identical to the UTF-8 text.
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("col_names entry " + std::to_string(position) +
                                    " is bytes that are not valid UTF-8");
    }
    Py_DECREF(decoded);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<std::string> fused_column_names(const py::object& col_names) {
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    const py::list list(col_names);
    names.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const py::handle name = list[i];
        // A bytes element is checked as UTF-8. Any other element goes through pybind11's str cast,
        // which raises for non-str values.
        names.push_back(PyBytes_Check(name.ptr()) ? utf8_bytes(name, i) : name.cast<std::string>());
    }
    return names;
}

void check_label_range(const FusedLabels& y) {
    if (!y.refusal.empty()) throw std::invalid_argument(y.refusal);
    // The caster's stored refusal takes precedence. Only otherwise are the int64 values scanned.
    const std::string refusal = first_refusal<int64_t>(y.values);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
}

namespace pybind11::detail {

bool type_caster<FusedLabels>::load(handle src, bool convert) {
    const py::array raw = py::array::ensure(src);
    if (!raw) PyErr_Clear();
    const char kind = raw ? raw.dtype().kind() : '\0';
    // Only float ('f') and unsigned ('u') dtypes are scanned here. Signed integers and other
    // array-likes go straight to the int64 cast.
    if (kind == 'f' || kind == 'u') {
        value.refusal = kind == 'f' ? first_refusal<double>(raw) : first_refusal<uint64_t>(raw);
        if (!value.refusal.empty()) {
            // The raw array is kept unconverted, since the int64 cast would hide the fault.
            // check_label_range throws before any code reads these values as int64.
            value.values = raw;
            return true;
        }
    }
    make_caster<LabelArray> array;
    if (!array.load(src, convert)) return false;
    // The converted C-contiguous int64 array becomes the labels that label_view later reads with
    // stride 1.
    value.values = cast_op<LabelArray&&>(std::move(array));
    return true;
}

}  // namespace pybind11::detail
