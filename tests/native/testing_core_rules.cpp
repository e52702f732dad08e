// Internals of the shared rules: the memory guard and size checks, the
// argument helpers called on given Python objects, the column statistics and
// the binning rules.
#include <algorithm>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/binning.h"
#include "core/column_stats.h"
#include "core/memory_guard.h"
#include "core/order_statistics.h"
#include "module/arg_helpers.h"
#include "module/native_call.h"
#include "testing_bindings.h"

namespace {

// Registers the memory-guard and size-check functions. The guard and the checked multiplication go
// through call_without_gil. The budget, fitting and resident-size queries are bound directly by
// function pointer, with no wrapper.
void bind_memory_guard(py::module_& m) {
    // Through call_without_gil, as the entry bindings call it, so a refusal
    // arrives as MemoryError.
    m.def("ensure_native_memory_available",
          [](uint64_t requested_bytes, const std::string& context, double fraction) {
              // The guard returns nothing, so on success Python receives None; only a refusal can
              // be observed from the test side.
              call_without_gil("DALMEK native OOM during guard test", [&] {
                  dalmek::ensure_native_memory_available(requested_bytes, context, fraction);
              });
          },
          py::arg("requested_bytes"), py::arg("context"), py::arg("fraction") = 0.9);
    m.def("native_memory_budget", &dalmek::native_memory_budget);
    m.def("team_fitting_budget", &dalmek::team_fitting_budget, py::arg("wanted"),
          py::arg("shared_bytes"), py::arg("per_thread_bytes"));
    m.def("team_fitting_remaining_budget", &dalmek::team_fitting_remaining_budget,
          py::arg("wanted"), py::arg("shared_bytes"), py::arg("per_thread_bytes"));
    m.def("fits_remaining_budget", &dalmek::fits_remaining_budget, py::arg("bytes"));
    m.def("current_rss_bytes", &dalmek::current_rss_bytes);
    // The operands are uint64_t, so pybind11 rejects a negative Python integer, or one above 2^64
    // - 1, while converting arguments, before the multiplication runs. On success the checked
    // product comes back to Python.
    m.def("checked_mul_size_t", [](uint64_t a, uint64_t b, const std::string& context) {
        return call_without_gil("DALMEK native OOM during size test",
                                [&] { return dalmek::checked_mul_size_t(a, b, context); });
    });
    // This is bound without py::arg names, so Python callers must pass its arguments positionally.
    m.def("validate_same_size", &dalmek::validate_same_size);
}

// Registers the argument helpers under their own signatures, so tests call the same code the
// mining bindings use on Python objects.
void bind_arg_helpers(py::module_& m) {
    m.def("validate_2d_array", &validate_2d_array);
    m.def("validate_1d_array", &validate_1d_array);
    m.def("validate_mining_params", &validate_mining_params);
    // Returns (cat_raw_strs, cat_present); the texts as bytes, to observe
    // the exact UTF-8 encoding.
    m.def("extract_cat_data", [](const py::object& X_cat_raw, const py::array_t<uint8_t>& is_cat,
                                 int32_t n_rows, int32_t n_cols) {
        // extract_cat_data fills these two output vectors. The loop below indexes present with the
        // same j as texts, so it needs present to have at least texts.size() entries.
        std::vector<std::vector<std::string>> texts;
        std::vector<std::vector<uint8_t>> present;
        extract_cat_data(X_cat_raw, is_cat, n_rows, n_cols, texts, present);
        py::list py_texts, py_present;
        for (std::size_t j = 0; j < texts.size(); ++j) {
            py::list column;
            // Each text is wrapped as bytes rather than str, so Python receives the stored bytes
            // undecoded.
            for (const std::string& text : texts[j]) column.append(py::bytes(text));
            py_texts.append(column);
            py::list flags;
            // Any nonzero flag byte becomes True, and zero becomes False.
            for (uint8_t flag : present[j]) flags.append(py::bool_(flag != 0));
            py_present.append(flags);
        }
        // Both lists are per column, in the order of the texts vector.
        return py::make_tuple(py_texts, py_present);
    });
}

// Registers the column statistics by function pointer; pybind11 converts the arguments on each
// call.
void bind_column_stats(py::module_& m) {
    m.def("entropy_vec", &dalmek::entropy_vec);
    m.def("ig_col_cpp", &dalmek::ig_col_cpp);
    m.def("pearson_cpp", &dalmek::pearson_cpp);
    m.def("nmi_binary_cpp", &dalmek::nmi_binary_cpp);
}

void bind_binning(py::module_& m) {
    m.def("bin_code", &dalmek::bin_code);
    m.def("bin_coder_codes",
          [](const std::vector<double>& edges, const std::vector<double>& values) {
              // One coder is built from the edges and reused for every value. The codes therefore
              // show the coder's lookup rather than bin_code's, one per value in input order. An
              // empty values list gives an empty list.
              const dalmek::BinCoder coder(edges);
              std::vector<int32_t> codes;
              for (double v : values) codes.push_back(coder.code(v));
              return codes;
          });
    m.def("kbins_cpp", &dalmek::kbins_cpp);
    m.def("choose_nb_cpp", &dalmek::choose_nb_cpp);
    // Returns (nb, edges, codes).
    m.def("bin_finite_column", [](const std::vector<double>& x, const std::vector<int32_t>& y,
                                  int32_t B, int32_t n_unique) {
        // The labels go through label_classes before binning. The codes are copied into a
        // std::vector<int32_t>, so they reach Python as a list of int32 values.
        dalmek::FiniteColumnBins bins =
            dalmek::bin_finite_column(x, dalmek::label_classes(y), B, n_unique);
        return py::make_tuple(bins.nb, bins.edges,
                              std::vector<int32_t>(bins.codes.begin(), bins.codes.end()));
    });
    m.def("order_statistics", [](const std::vector<double>& x,
                                 const std::vector<std::size_t>& ranks) {
        // Each rank must be below len(x) and strictly above the one before it. For len(x) = 5,
        // ranks [0, 2, 4] pass, while [2, 2] or [5] throw std::invalid_argument, which pybind11
        // raises as ValueError.
        for (std::size_t i = 0; i < ranks.size(); ++i)
            if (ranks[i] >= x.size() || (i > 0 && ranks[i] <= ranks[i - 1]))
                throw std::invalid_argument("ranks must be ascending, distinct and below len(x)");
        // When x is empty, any rank fails the bound check above. So past this return x is
        // non-empty, and minmax_element yields dereferenceable iterators.
        if (ranks.empty()) return std::vector<double>{};
        // The minimum and maximum of x are passed along as its value range.
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        return dalmek::order_statistics(x.data(), x.size(), *lo, *hi, ranks);
    });
    // Returns (result, out_edges, out_gains); the outputs start non-empty to
    // show that they are replaced, not appended to.
    m.def("elbow_stop_nb_cpp", [](const std::vector<double>& x, const std::vector<int32_t>& y,
                                  int32_t n_classes, const std::vector<int32_t>& candidates,
                                  double tol) {
        std::vector<double> edges{-1.0, -2.0}, gains{-1.0};
        // The returned count is reported together with whatever the call left in edges and gains.
        const int32_t result =
            dalmek::elbow_stop_nb_cpp(x, y, n_classes, candidates, tol, edges, gains);
        return py::make_tuple(result, edges, gains);
    });
}

}  // namespace

// All four groups are added to the same module. In pybind11, defining a name twice on a module
// chains an overload, so names must stay distinct across groups.
void bind_testing_core_rules(py::module_& m) {
    bind_memory_guard(m);
    bind_arg_helpers(m);
    bind_column_stats(m);
    bind_binning(m);
}
