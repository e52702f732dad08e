// Registration of the adaptive-binning and fused L = 1 API: the result classes
// ColAdaptResult, AdaptiveBinResult and L1FitResult first, then
// select_adaptive_bins, prepare_and_mine_l1, prepare_and_mine_l1_adaptive and
// prepare_and_mine_l1_fixed_numeric, in that order.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "l1/adaptive_bins.h"
#include "l1/l1_adaptive.h"
#include "l1/l1_bind_helpers.h"
#include "l1/l1_fixed_numeric.h"
#include "l1/l1_general.h"
#include "l1/l1_results.h"
#include "matrix/matrix_bind_helpers.h"
#include "module/arg_helpers.h"
#include "module/bindings.h"
#include "module/native_call.h"
#include "module/pickling.h"
#include "module/referencing.h"

using dalmek::AdaptiveBinResult;
using dalmek::ColAdaptResult;
using dalmek::L1FitResult;

namespace {

// A property that returns a fresh copy of one member, converted by pybind11.
template <typename Record, typename Member>
auto copy_of(Member Record::*member) {
    // Each property read returns a new Python object built from a copy of the member, so changing
    // that object leaves the record unchanged.
    return [member](const Record& r) { return r.*member; };
}

// A property whose elements are references into the record.
template <typename Record, typename T>
auto references_of(std::vector<T> Record::*member) {
    return [member](py::object self) {
        // self is passed on together with the member, so the references into the record are tied
        // to the Python object that owns it.
        return referencing_list(self.cast<const Record&>().*member, self);
    };
}

// Code (row, column) of the row-major code matrix; the matrix must hold
// n_rows x n_num_cols codes.
const int32_t* codes_of(const AdaptiveBinResult& r) {
    // Negative counts are clamped to 0 before multiplying in 64 bits. Two values below 2^31
    // multiply without overflow, and n_rows = -1 gives 0 cells.
    const auto cells = static_cast<uint64_t>(r.n_rows < 0 ? 0 : r.n_rows) *
                       static_cast<uint64_t>(r.n_num_cols < 0 ? 0 : r.n_num_cols);
    // This check covers the index arithmetic of both getters, which read up to index n_rows *
    // n_num_cols - 1. Three rows by two columns need at least 6 codes.
    if (r.X_codes_flat.size() < cells)
        throw std::out_of_range("pre-coded X holds fewer than n_rows x n_num_cols codes");
    return r.X_codes_flat.data();
}

// The codes are copied into a new (n_rows, n_num_cols) array. Cell (i, j) comes from flat index i
// * n_num_cols + j, so cell (1, 0) of a 3×2 matrix reads index 2.
py::array_t<int32_t> get_X_codes(const AdaptiveBinResult& r) {
    const int32_t* codes = codes_of(r);
    const py::ssize_t rows = r.n_rows, cols = r.n_num_cols;
    py::array_t<int32_t> out({rows, cols});
    auto view = out.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j) view(i, j) = codes[i * cols + j];
    return out;
}

py::array_t<int32_t> get_X_codes_col(const AdaptiveBinResult& r, int64_t ci) {
    // ci is checked before the size of the code matrix, so a bad ci raises its own message even
    // when the matrix is short.
    if (ci < 0 || ci >= r.n_num_cols) throw std::out_of_range("ci out of range in get_X_codes_col");
    const int32_t* codes = codes_of(r);
    const py::ssize_t rows = r.n_rows, cols = r.n_num_cols;
    py::array_t<int32_t> out(rows);
    auto view = out.mutable_unchecked<1>();
    // This is a strided read down one column: with 4 columns and ci = 1, the rows take flat
    // indices 1, 5, 9 and so on.
    for (py::ssize_t i = 0; i < rows; ++i) view(i) = codes[i * cols + ci];
    return out;
}

// The three result classes are registered here; each is made read-only from Python and refuses
// pickling.
void bind_result_classes(py::module_& m) {
    py::class_<ColAdaptResult> col(m, "ColAdaptResult",
                                   "Per-column result of the native adaptive bin-count selection.");
    // chosen_b is read straight from the record, while edges and ig_scores come back as new lists
    // on each access.
    col.def_readonly("chosen_b", &ColAdaptResult::chosen_b)
        .def_property_readonly("edges", copy_of(&ColAdaptResult::edges))
        .def_property_readonly("ig_scores", copy_of(&ColAdaptResult::ig_scores));
    refuse_pickling(col);

    py::class_<AdaptiveBinResult> adaptive(
        m, "AdaptiveBinResult", "Result of select_adaptive_bins(): per-column metadata + pre-coded X.");
    // cols hands out references into this result, whereas num_col_indices is copied on each
    // access.
    adaptive.def_property_readonly("cols", references_of(&AdaptiveBinResult::cols))
        .def_readonly("n_rows", &AdaptiveBinResult::n_rows)
        .def_readonly("n_num_cols", &AdaptiveBinResult::n_num_cols)
        .def_property_readonly("num_col_indices", copy_of(&AdaptiveBinResult::num_col_indices))
        .def("get_X_codes", &get_X_codes,
             "Return pre-coded X as a (n_rows, n_num_cols) int32 array; -1 means missing.")
        .def("get_X_codes_col", &get_X_codes_col, py::arg("ci"),
             "Return one pre-coded int32 column; -1 means missing.");
    refuse_pickling(adaptive);

    py::class_<L1FitResult> fit(m, "L1FitResult",
                                "Result of the fused L=1 hot path: td, patterns, and COO arrays.");
    // td is exposed as a reference into the result held by self rather than as a copy.
    fit.def_property_readonly(
            "td", [](py::object self) { return reference_into(self.cast<const L1FitResult&>().td, self); })
        .def_property_readonly("patterns", references_of(&L1FitResult::patterns))
        .def_property_readonly("adaptive_cols", references_of(&L1FitResult::adaptive_cols))
        .def_property_readonly("adaptive_num_col_indices",
                               copy_of(&L1FitResult::adaptive_num_col_indices))
        .def_property_readonly("original_feature_names",
                               copy_of(&L1FitResult::original_feature_names))
        .def_property_readonly("original_feature_scores",
                               copy_of(&L1FitResult::original_feature_scores))
        .def(
            "get_coo", [](const L1FitResult& r) { return coo_to_tuple(r.coo_rows, r.coo_cols); },
            "Return (rows, cols) COO arrays for the sparse training matrix.")
        .def(
            "get_csr",
            [](const L1FitResult& r, int64_t n_rows, int64_t n_cols) {
                // The caller supplies the matrix dimensions; the stored COO rows and columns are
                // turned into indptr and indices without building Python COO arrays first.
                return coo_to_csr_tuple(r.coo_rows, r.coo_cols, n_rows, n_cols);
            },
            py::arg("n_rows"), py::arg("n_cols"),
            "Return (indptr, indices) CSR structure directly, avoiding Python COO arrays.");
    refuse_pickling(fit);
}

// The checked labels as the cores read them.
dalmek::StridedView<int64_t> label_view(const FusedLabels& y) {
    // Stride 1 relies on y.values being the C-contiguous int64 array made by the caster. Every
    // caller runs check_label_range first, and that call throws for a y whose refusal kept the raw
    // array.
    return {static_cast<const int64_t*>(y.values.data()), static_cast<int64_t>(y.values.shape(0)),
            1};
}
using MaskArray = py::array_t<uint8_t>;  // cast to uint8, layout kept

// The checks every fused path makes first, in this order: the shape of
// X_num, K and G, then y against the row count.
void check_fused_arguments(const py::array& X_num, const FusedLabels& y, int32_t K, double G) {
    // The order matters. X_num's shape comes first, so that y's length can be compared with
    // X_num.shape(0). The stored label refusal is raised only after y has passed its shape check.
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    validate_1d_array(y.values, "y", X_num.shape(0));
    check_label_range(y);
}

// Row and column counts travel as int32 in the results.
void require_int32_shape(const py::array& X_num) {
    // Results carry row and column counts as int32, so an X_num with 3,000,000,000 rows is refused
    // here. The int32 casts in take_categories rely on this check having run.
    if (X_num.shape(0) > INT32_MAX || X_num.shape(1) > INT32_MAX)
        throw std::invalid_argument("X_num has more rows or columns than fit in int32");
}

// The category data of X_cat_raw and the two masks, for the general path
// and its adaptive form.
template <typename Options>
void take_categories(const py::array& X_num, const py::object& X_cat_raw, const MaskArray& is_cat,
                     const MaskArray& is_int, Options& options) {
    // The row and column counts are narrowed to int32 here, which relies on require_int32_shape
    // having passed.
    extract_cat_data(X_cat_raw, is_cat, static_cast<int32_t>(X_num.shape(0)),
                     static_cast<int32_t>(X_num.shape(1)), options.categories.texts,
                     options.categories.present);
    options.is_cat = mask_view(is_cat);
    options.is_int = mask_view(is_int);
}

// run_core(X) on the view of X_num's dtype, without the interpreter lock;
// an exhausted allocation becomes MemoryError oom_text.
template <typename Core>
py::object run_fused(const py::array& X_num, const char* oom_text, Core run_core) {
    // dispatch_by_dtype runs exactly one branch, so run_core is called once, on either a float or
    // a double view.
    L1FitResult result = dispatch_by_dtype(X_num, [&](const auto& X) {
        return call_without_gil(oom_text, [&] { return run_core(X); });
    });
    // The result is converted to a Python object only after call_without_gil has returned, when
    // the interpreter lock is held again.
    return py::cast(std::move(result));
}

constexpr const char* kPrepareAndMineL1Doc =
    "Fused L=1 hot path: Phase-1 column stats + single fused scan\n"
    "(no TransList) + IG + top-K heap + direct COO build.\n"
    "\n"
    "Returns L1FitResult with td (Phase-1 artefacts; td.transactions empty),\n"
    "patterns (PatternEntry list), and coo rows/cols accessible via get_coo().";

py::object prepare_and_mine_l1(const py::array& X_num, const FusedLabels& y, int32_t B,
                               const py::object& col_names, const MaskArray& is_cat,
                               const MaskArray& is_int, const py::object& X_cat_raw,
                               const py::object& is_precoded, int32_t K, double G,
                               double timeout_s, bool compute_original_scores) {
    // All argument checks finish before any option is built or any work starts.
    check_fused_arguments(X_num, y, K, G);
    require_int32_shape(X_num);
    auto options = dalmek::fused_options<dalmek::L1GeneralOptions>(
        fused_column_names(col_names), K, G, timeout_s, compute_original_scores);
    take_categories(X_num, X_cat_raw, is_cat, is_int, options);
    // The pre-coded mask is read against X_num's column count; only the general path takes it.
    options.is_precoded = precoded_mask(is_precoded, X_num.shape(1));
    // On this path B applies to every numeric column that is not pre-coded.
    options.B = B;

    const dalmek::StridedView<int64_t> labels = label_view(y);
    return run_fused(X_num, "DALMEK native OOM during fused prepare_and_mine_l1",
                     [&](const auto& X) {
                         // options is moved into the core. This is sound because the lambda runs
                         // only once per call.
                         return dalmek::prepare_and_mine_l1_cpp(X, labels, std::move(options));
                     });
}

// The bin counts the elbow rule tries, in order: at least one, each >= 1 (a
// count below 1 has no percentile edges).
std::vector<int32_t> candidate_counts(const py::list& candidates) {
    std::vector<int32_t> counts;
    // Each element goes through pybind11's int32 cast, so a non-integer element raises the cast
    // error. The list order is kept because the elbow rule tries the counts in order.
    for (const py::handle c : candidates) counts.push_back(c.cast<int32_t>());
    if (counts.empty()) throw std::invalid_argument("candidates must be non-empty");
    // Every count is checked after conversion: [4, 0, 8] raises "candidates must be >= 1, got 0".
    for (int32_t c : counts)
        if (c < 1) throw std::invalid_argument("candidates must be >= 1, got " + std::to_string(c));
    return counts;
}

constexpr const char* kSelectAdaptiveBinsDoc =
    "Native adaptive B selection: per numeric column, the elbow rule on a stratified, "
    "seeded row sample.\n"
    "Returns AdaptiveBinResult with per-column\n"
    "metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix.";

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object select_adaptive_bins(const Float64Array& X_num, const FusedLabels& y, int32_t n_cls,
                                const py::object& col_names, const MaskArray& is_cat,
                                const py::list& candidates, double ratio,
                                double adaptive_binning_sample_frac,
                                uint64_t adaptive_binning_sample_random_state) {
    // Unlike the fused paths, X_num here is forced to C-contiguous float64 by Float64Array, so
    // validate_2d_array applies. K and G are not checked because selection does not use them.
    validate_2d_array(X_num, "X_num");
    validate_1d_array(y.values, "y", X_num.shape(0));
    check_label_range(y);
    require_int32_shape(X_num);
    // The names are not passed on; a bad entry, such as non-UTF-8 bytes, still raises here with
    // the same error as on the fused paths.
    fused_column_names(col_names);  // not used; converted for its errors alone
    const std::vector<int32_t> counts = candidate_counts(candidates);

    // The view reads the converted float64 buffer directly, and X_num keeps that buffer alive for
    // the length of the call.
    const dalmek::MatrixView X{X_num.data(), static_cast<int64_t>(X_num.shape(0)),
                               static_cast<int64_t>(X_num.shape(1))};
    const dalmek::StridedView<int64_t> labels = label_view(y);
    const auto cat_mask = mask_view(is_cat);
    // The selection runs without the interpreter lock. An exhausted allocation surfaces as
    // MemoryError with the given text.
    dalmek::AdaptiveBinResult result =
        call_without_gil("DALMEK native OOM during adaptive bin selection", [&] {
            return dalmek::select_adaptive_bins_cpp(X, labels, n_cls, cat_mask, counts, ratio,
                                                    adaptive_binning_sample_frac,
                                                    adaptive_binning_sample_random_state);
        });
    // Converting the result moves it into a new Python AdaptiveBinResult, whose get_X_codes then
    // copies the codes out again.
    return py::cast(std::move(result));
}

constexpr const char* kPrepareAndMineL1AdaptiveDoc =
    "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\n"
    "without materialising X_codes_flat or a Python pre-binned DataFrame.";

py::object prepare_and_mine_l1_adaptive(const py::array& X_num, const FusedLabels& y,
                                        const py::object& col_names, const MaskArray& is_cat,
                                        const MaskArray& is_int, const py::object& X_cat_raw,
                                        const py::list& candidates, double ratio, int32_t K,
                                        double G, double timeout_s, bool compute_original_scores,
                                        double adaptive_binning_sample_frac,
                                        uint64_t adaptive_binning_sample_random_state) {
    // The checks mirror the general path so that bad input fails before the adaptive selection
    // starts.
    check_fused_arguments(X_num, y, K, G);
    require_int32_shape(X_num);
    auto options = dalmek::fused_options<dalmek::L1AdaptiveOptions>(
        fused_column_names(col_names), K, G, timeout_s, compute_original_scores);
    take_categories(X_num, X_cat_raw, is_cat, is_int, options);
    // The candidates are converted and checked here, while the interpreter lock is still held, so
    // that an empty or bad list raises before any native work starts.
    options.candidates = candidate_counts(candidates);
    options.ratio = ratio;
    // A sample_frac that is not a positive finite number below 1, such as the default 1.0, takes
    // every row into the sample.
    options.sample_frac = adaptive_binning_sample_frac;
    options.sample_seed = adaptive_binning_sample_random_state;

    const dalmek::StridedView<int64_t> labels = label_view(y);
    return run_fused(X_num, "DALMEK native OOM during fused adaptive prepare_and_mine_l1",
                     [&](const auto& X) {
                         // The selection and the general path share one deadline set from
                         // timeout_s, so the time spent selecting counts against the whole call.
                         return dalmek::prepare_and_mine_l1_adaptive_cpp(X, labels,
                                                                         std::move(options));
                     });
}

py::object prepare_and_mine_l1_fixed_numeric(const py::array& X_num, const FusedLabels& y,
                                             int32_t B, const py::object& col_names,
                                             const MaskArray& is_int, int32_t K, double G,
                                             double timeout_s, bool compute_original_scores) {
    // This path takes no categories, no is_cat mask and no pre-coded mask, so the checks stop at
    // X_num, K, G and y.
    check_fused_arguments(X_num, y, K, G);
    // Any length, but one dimension: it is read through its stride.
    validate_1d_array(is_int, "is_int", -1);
    auto options = dalmek::fused_options<dalmek::L1FixedOptions>(
        fused_column_names(col_names), K, G, timeout_s, compute_original_scores);
    options.B = B;
    options.is_int = mask_view(is_int);

    const dalmek::StridedView<int64_t> labels = label_view(y);
    return run_fused(X_num, "DALMEK native OOM during fixed numeric prepare_and_mine_l1",
                     [&](const auto& X) {
                         return dalmek::prepare_and_mine_l1_fixed_numeric_cpp(X, labels,
                                                                              std::move(options));
                     });
}

}  // namespace

void bind_prepare_mine_l1(py::module_& m) {
    bind_result_classes(m);
    m.def("select_adaptive_bins", &select_adaptive_bins, py::arg("X_num"), py::arg("y"),
          py::arg("n_cls"), py::arg("col_names"), py::arg("is_cat"), py::arg("candidates"),
          py::arg("ratio"), py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = uint64_t{42}, kSelectAdaptiveBinsDoc);
    // K defaults to 200, and G and timeout_s to 0.0. is_precoded defaults to None, which
    // precoded_mask receives along with the column count.
    m.def("prepare_and_mine_l1", &prepare_and_mine_l1, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"),
          py::arg("X_cat_raw"), py::arg("is_precoded") = py::none(), py::arg("K") = 200,
          py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, kPrepareAndMineL1Doc);
    m.def("prepare_and_mine_l1_adaptive", &prepare_and_mine_l1_adaptive, py::arg("X_num"),
          py::arg("y"), py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"),
          py::arg("X_cat_raw"), py::arg("candidates"), py::arg("ratio"), py::arg("K") = 200,
          py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false,
          py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = uint64_t{42},
          kPrepareAndMineL1AdaptiveDoc);
    // The fixed-B path takes only is_int as a mask and no category arguments.
    m.def("prepare_and_mine_l1_fixed_numeric", &prepare_and_mine_l1_fixed_numeric,
          py::arg("X_num"), py::arg("y"), py::arg("B"), py::arg("col_names"), py::arg("is_int"),
          py::arg("K") = 200, py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, "Fast fixed-B dense numeric L=1 hot path.");
}
