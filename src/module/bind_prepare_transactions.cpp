// Python entry prepare_transactions: checks and converts the training data
// with the interpreter lock held, then runs the core with the lock released.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "core/prepare_transactions.h"
#include "module/arg_helpers.h"
#include "module/bindings.h"
#include "module/native_call.h"

namespace {

using NumArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using LabelArray = py::array_t<int64_t, py::array::c_style>;
using MaskArray = py::array_t<uint8_t>;  // cast to uint8, layout kept
using PairArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

constexpr const char* kDoc =
    "Build utility-annotated TransactionDataCpp from training data.\n"
    "\n"
    "is_precoded is an optional uint8 array of length p whose entry 1 marks a column that "
    "holds pre-computed 0-indexed bin codes; such columns are used directly as bin indices "
    "without re-discretisation.\n"
    "\n"
    "eu_pair_left and eu_pair_right are optional equal-length int32 arrays of column indices "
    "naming interaction-survivor pairs. For each pair the native layer correlates the "
    "mean-centred product of the two columns with y and uses the result as a shared "
    "external-utility floor of both columns, bypassing the per-column correlation gate, "
    "which cannot see purely interactive signal.";

// None gives an empty list. Otherwise the object is turned into a Python list and each entry is
// cast to std::string, so a non-str entry raises a cast error before any native work starts.
std::vector<std::string> column_names(const py::object& col_names) {
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    for (const py::handle name : py::list(col_names)) names.push_back(name.cast<std::string>());
    return names;
}

// Both pair lists, or none when either argument is None or both are empty.
std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> interaction_pairs(
    const py::object& left, const py::object& right) {
    // If either side is None, all pairs are dropped, even when the other side holds values.
    if (left.is_none() || right.is_none()) return std::nullopt;
    // Both sides are force-cast to C-contiguous int32, so each one's data pointer spans its whole
    // length for the copies below.
    const PairArray l(left), r(right);
    if (l.size() != r.size())
        throw std::invalid_argument("eu_pair_left and eu_pair_right must have equal length");
    const auto lv = l.unchecked<1>();
    const auto rv = r.unchecked<1>();
    std::vector<int32_t> lefts(lv.data(0), lv.data(0) + lv.shape(0));
    std::vector<int32_t> rights(rv.data(0), rv.data(0) + rv.shape(0));
    // Equal-length but empty lists count as no pairs. The core then gets null pointers, exactly as
    // it does for None.
    if (lefts.empty()) return std::nullopt;
    return std::make_pair(std::move(lefts), std::move(rights));
}

py::object prepare_transactions(const NumArray& X_num, const LabelArray& y, int32_t B,
                                const py::object& col_names, const MaskArray& is_cat,
                                const MaskArray& is_int, const py::object& X_cat_raw,
                                const py::object& is_precoded, const py::object& eu_pair_left,
                                const py::object& eu_pair_right) {
    // X_num is checked first because its shape supplies n and p, which the length checks on y,
    // is_cat and is_int depend on.
    validate_2d_array(X_num, "X_num");
    const py::ssize_t n = X_num.shape(0), p = X_num.shape(1);
    validate_1d_array(y, "y", n);
    validate_1d_array(is_cat, "is_cat", p);
    validate_1d_array(is_int, "is_int", p);
    // -1 requests an automatic bin count. Every other value must be at least 2, so B=1 or B=-2
    // fails and B=2 passes.
    if (B != -1 && B < 2)
        throw std::invalid_argument("B must be -1 (auto) or >= 2, got " + std::to_string(B));
    // Category extraction counts rows and columns in int32.
    if (n > INT32_MAX || p > INT32_MAX)
        throw std::invalid_argument("X_num has more rows or columns than fit in int32");

    // All work on Python objects happens here, while the interpreter lock is still held: column
    // names, category texts, the precoded mask and the pairs.
    std::vector<std::string> names = column_names(col_names);
    dalmek::CategoryColumns cats;
    extract_cat_data(X_cat_raw, is_cat, static_cast<int32_t>(n), static_cast<int32_t>(p),
                     cats.texts, cats.present);
    std::vector<bool> precoded = precoded_mask(is_precoded, p);
    const auto pairs = interaction_pairs(eu_pair_left, eu_pair_right);

    // These views borrow the NumPy buffers without copying. That works because X_num, y, is_cat
    // and is_int stay alive as arguments for the whole call, including the part run without the
    // lock.
    const dalmek::MatrixView X{X_num.data(), static_cast<int64_t>(n), static_cast<int64_t>(p)};
    // LabelArray is c_style, so consecutive labels sit next to each other and a stride of 1 reads
    // them in order.
    const dalmek::StridedView<int64_t> labels{y.data(), static_cast<int64_t>(n), 1};
    const auto cat_mask = mask_view(is_cat);
    const auto int_mask = mask_view(is_int);
    // names, precoded and cats are moved into the core. They must not be read after this call. The
    // text is the message used if the core runs out of memory.
    dalmek::TransactionDataCpp td =
        call_without_gil("DALMEK native OOM while preparing transactions", [&] {
            return dalmek::prepare_transactions_cpp(
                X, labels, B, std::move(names), cat_mask, int_mask, std::move(precoded),
                std::move(cats), pairs ? &pairs->first : nullptr,
                pairs ? &pairs->second : nullptr);
        });
    // The finished C++ object is moved into a new Python TransactionDataCpp instance.
    return py::cast(std::move(td));
}

}  // namespace

// is_precoded and both pair arrays default to None, so callers can omit them. Every other argument
// must be given.
void bind_prepare_transactions(py::module_& m) {
    m.def("prepare_transactions", &prepare_transactions, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"),
          py::arg("X_cat_raw"), py::arg("is_precoded") = py::none(),
          py::arg("eu_pair_left") = py::none(), py::arg("eu_pair_right") = py::none(), kDoc);
}
