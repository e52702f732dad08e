// Python face of the miners: PatternEntry, AugmentedPatternsResult and the six
// mining functions. Each checks its arguments with the lock held, runs one
// core call with it released and converts the result.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "mining/generic_drivers.h"
#include "mining/l2/l2_hotpath.h"
#include "module/arg_helpers.h"
#include "module/bindings.h"
#include "module/native_call.h"
#include "module/pickling.h"
#include "module/referencing.h"

using dalmek::AugmentedPatternsResult;
using dalmek::PatternEntry;
using dalmek::TransactionDataCpp;

namespace {

using LabelArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using IntList = std::vector<int32_t>;

// ytrain as the miners take it: any array-like cast to int64, except that a
// floating-point input must hold integers within the int64 range (the cast
// would turn 0.7 or NaN into class 0 without a word). The refusal waits in
// `refusal` until the other arguments have been checked.
struct MinerLabels : LabelInput {};

}  // namespace

namespace pybind11::detail {

// Lets pybind11 load a MinerLabels argument through load_label_input, passing a refusal check on
// the raw array. The function signature shows the name of the int64 label array type.
template <>
struct type_caster<MinerLabels> {
    PYBIND11_TYPE_CASTER(MinerLabels, handle_type_name<LabelArray>::name);
    bool load(handle src, bool convert) {
        // A refusal found here is stored rather than failing the load. The binding's own argument
        // checks therefore still report first.
        return load_label_input(src, convert, value, [](const py::array& raw) {
            return int64_label_refusal(raw, "ytrain");
        });
    }
};

}  // namespace pybind11::detail

namespace {

// Throws std::invalid_argument with the message followed by the value when the value is 0 or
// negative. For example, K = 0 gives "K must be > 0, got 0".
void require_positive(const char* message, int32_t value) {
    if (value < 1) throw std::invalid_argument(message + std::to_string(value));
}

// Only a lower bound is checked, so n_cls of 0 or 1 is refused and any larger value is accepted.
void require_n_cls(int32_t n_cls) {
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}

// Labels are the low 32 bits of each int64 value. Converted only after every
// argument check has passed, so a refused call allocates nothing.
std::vector<int32_t> labels_from(const MinerLabels& ytrain) {
    // A refusal recorded while loading ytrain is raised here, after the caller's own checks have
    // passed.
    throw_label_refusal(ytrain);
    // The unchecked one-dimensional view relies on validate_1d_array having run first, which every
    // caller does before labels_from.
    auto view = ytrain.values.unchecked<int64_t, 1>();
    std::vector<int32_t> labels(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i)
        labels[i] = static_cast<int32_t>(static_cast<uint64_t>(view(i)));
    return labels;
}

// The binding of a miner that takes K, L and G under validate_mining_params.
template <typename Core>
auto checked_miner(Core core, const char* oom_text) {
    // The returned lambda holds the core function and its message. Its checks run in a fixed
    // order: ytrain shape, then K/L/G, then n_cls, then the deferred label refusal. The first
    // failing check decides the error.
    return [core, oom_text](const TransactionDataCpp& td, const MinerLabels& ytrain,
                            int32_t n_cls, int32_t K, int32_t L, double G, double timeout_s) {
        validate_1d_array(ytrain.values, "ytrain", -1);
        validate_mining_params(K, L, G);
        require_n_cls(n_cls);
        auto y = labels_from(ytrain);
        // The core call takes td and y by reference. It runs while the local label vector is
        // alive, and oom_text is the message passed along for a memory failure.
        return call_without_gil(oom_text,
                                [&] { return core(td, y, n_cls, K, L, G, timeout_s); });
    };
}

// Exposes the three fields read-only and adds pickling; items is read through a getter that
// returns the item vector by value.
void bind_pattern_entry(py::module_& m) {
    py::class_<PatternEntry> cls(m, "PatternEntry",
                                 "One mined QUD pattern: utility, item IDs, and information gain.");
    cls.def_readonly("utility", &PatternEntry::utility)
        .def_property_readonly("items", [](const PatternEntry& p) { return p.items; })
        .def_readonly("ig", &PatternEntry::ig)
        .def(py::pickle(
            [](const PatternEntry& p) { return py::make_tuple(p.utility, p.items, p.ig); },
            [](const py::tuple& state) {
                // The state must be exactly the (utility, items, ig) tuple that the pickle getter
                // writes. Any other length is refused before any field is cast.
                if (state.size() != 3)
                    throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                             std::to_string(state.size()));
                PatternEntry p;
                p.utility = state[0].cast<double>();
                p.items = state[1].cast<std::vector<int32_t>>();
                p.ig = state[2].cast<double>();
                return p;
            }));
    reduce_through_state(cls);
}

// Both pattern vectors are exposed only as read-only properties built from the owning Python
// object, and pickling is refused.
void bind_augmented_result(py::module_& m) {
    py::class_<AugmentedPatternsResult> cls(
        m, "AugmentedPatternsResult",
        "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) patterns plus "
        "a separate IG-ranked list of patterns that touch at least one relaxed "
        "interaction-information survivor item. len(patterns) + len(relaxed_patterns) <= K "
        "always; relaxed_quota is carved out of K, not added to it.");
    cls.def_property_readonly("patterns",
                               [](py::object self) {
                                   // The property takes self as a Python object rather than the
                                   // C++ result. This lets referencing_list receive the owner
                                   // along with the entries.
                                   auto& r = self.cast<const AugmentedPatternsResult&>();
                                   return referencing_list(r.patterns, self);
                               })
        .def_property_readonly("relaxed_patterns", [](py::object self) {
            auto& r = self.cast<const AugmentedPatternsResult&>();
            return referencing_list(r.relaxed_patterns, self);
        });
    refuse_pickling(cls);
}

const char* const kMinePatternsDoc =
    "Run top-K HUI mining; returns list of PatternEntry.\n\n"
    "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
    "(0 = no limit; partial results are returned on timeout).";

const char* const kAugmentedDoc =
    "Extended: L=2 hot path where items whose source column is in relaxed_cols bypass G-based "
    "and RIU/TWU-seed gates so interaction-information survivors are mined even below G, "
    "without generating any augmented-pair operator features.\n\n"
    "relaxed_quota is a CARVE-OUT of K, not an addition: ordinary patterns are capped at K - "
    "relaxed_quota (utility-ranked, same as mine_patterns_l2) and relaxed-survivor patterns are "
    "capped at relaxed_quota (IG-ranked, since utility-based ranking would crowd them out). "
    "len(patterns) + len(relaxed_patterns) <= K always. A pattern touching a relaxed item is "
    "routed only to relaxed_patterns, never both. relaxed_quota=0 with empty relaxed_cols is "
    "exactly output-equivalent to mine_patterns_l2. Returns an AugmentedPatternsResult with "
    ".patterns and .relaxed_patterns.";

const char* const kAugmentedV2Doc =
    "Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota parameter. "
    "The ordinary (utility-ranked) heap and the relaxed-survivor (IG-ranked) heap each run at "
    "full capacity K, producing up to 2K raw candidates; the union is then re-ranked globally by "
    "IG and truncated to the final top-K. Returns a plain list[PatternEntry] of length <= K (no "
    ".patterns/.relaxed_patterns split, since the final selection is a single IG-sorted list).";

const char* const kRelaxedDoc =
    "interaction_relaxed_mining for supported L values (dispatches to the L2 hotpath's v2 "
    "relaxed variant when L==2, otherwise to the generic recursive path). Items whose source "
    "column is in relaxed_cols are admitted as depth-0 (root) candidates even if they fail the "
    "ordinary TWU/RIU seed filter -- this is the ONLY relaxation applied; every gate at depth 1+ "
    "(G checks, pair construction) is unmodified, so a relaxed item can only ever anchor a "
    "pattern as its root, never appear spliced in deeper. Ordinary and relaxed-root patterns are "
    "tracked in independent K-sized pools (utility-ranked and IG-ranked respectively), then "
    "merged and globally re-ranked by IG, truncated to the final top-K. With relaxed_cols empty "
    "this is output-equivalent to mine_patterns. Returns a plain list[PatternEntry] of length "
    "<= K.";

}  // namespace

// PatternEntry and AugmentedPatternsResult are each registered before the functions whose results
// use them.
void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);

    // The dispatch on L happens inside mine_patterns_cpp. Here validate_mining_params checks K, L
    // and G, and timeout_s defaults to 0, which the docstring gives as no limit.
    m.def("mine_patterns",
          checked_miner(dalmek::mine_patterns_cpp, "DALMEK native OOM during pattern mining"),
          py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
          py::arg("G"), py::arg("timeout_s") = 0.0, kMinePatternsDoc);

    m.def("mine_patterns_generic",
          checked_miner(dalmek::mine_patterns_generic_cpp,
                        "DALMEK native OOM during generic pattern mining"),
          py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
          py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.");

    // This binding takes no L. It checks K alone with require_positive instead of
    // validate_mining_params, then checks n_cls and the labels in the same order as the others.
    m.def(
        "mine_patterns_l2",
        [](const TransactionDataCpp& td, const MinerLabels& ytrain, int32_t n_cls, int32_t K,
           double G, double timeout_s) {
            validate_1d_array(ytrain.values, "ytrain", -1);
            require_positive("K must be > 0, got ", K);
            require_n_cls(n_cls);
            auto y = labels_from(ytrain);
            return call_without_gil("DALMEK native OOM during L=2 pattern mining hotpath", [&] {
                return dalmek::mine_patterns_l2_cpp(td, y, n_cls, K, G, timeout_s);
            });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("timeout_s") = 0.0,
        "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.");

    bind_augmented_result(m);

    // relaxed_cols is converted by the pybind11 stl caster into a vector of int32 and passed to
    // the core by reference.
    m.def(
        "mine_patterns_l2_augmented_patterns",
        [](const TransactionDataCpp& td, const MinerLabels& ytrain, int32_t n_cls, int32_t K,
           double G, const IntList& relaxed_cols, int32_t relaxed_quota, double timeout_s) {
            validate_1d_array(ytrain.values, "ytrain", -1);
            require_positive("K must be > 0, got ", K);
            require_n_cls(n_cls);
            // relaxed_quota may be 0, its default, but not negative. It is not compared with K
            // here.
            if (relaxed_quota < 0)
                throw std::invalid_argument("relaxed_quota must be >= 0, got " +
                                            std::to_string(relaxed_quota));
            auto y = labels_from(ytrain);
            return call_without_gil(
                "DALMEK native OOM during L=2 augmented_patterns hot path", [&] {
                    return dalmek::mine_patterns_l2_augmented_patterns_cpp(
                        td, y, n_cls, K, G, relaxed_cols, relaxed_quota, timeout_s);
                });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("relaxed_quota") = 0, py::arg("timeout_s") = 0.0,
        kAugmentedDoc);

    // Same checks as the augmented binding except that there is no relaxed_quota. The core returns
    // a plain list.
    m.def(
        "mine_patterns_l2_augmented_patterns_v2",
        [](const TransactionDataCpp& td, const MinerLabels& ytrain, int32_t n_cls, int32_t K,
           double G, const IntList& relaxed_cols, double timeout_s) {
            validate_1d_array(ytrain.values, "ytrain", -1);
            require_positive("K must be > 0, got ", K);
            require_n_cls(n_cls);
            auto y = labels_from(ytrain);
            return call_without_gil(
                "DALMEK native OOM during L=2 augmented_patterns_v2 hot path", [&] {
                    return dalmek::mine_patterns_l2_augmented_patterns_v2_cpp(
                        td, y, n_cls, K, G, relaxed_cols, timeout_s);
                });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0, kAugmentedV2Doc);

    // Because this binding takes L, it uses validate_mining_params like the checked_miner
    // bindings. The choice between the L = 2 and generic paths is made in
    // mine_patterns_relaxed_cpp.
    m.def(
        "mine_patterns_relaxed",
        [](const TransactionDataCpp& td, const MinerLabels& ytrain, int32_t n_cls, int32_t K,
           int32_t L, double G, const IntList& relaxed_cols, double timeout_s) {
            validate_1d_array(ytrain.values, "ytrain", -1);
            validate_mining_params(K, L, G);
            require_n_cls(n_cls);
            auto y = labels_from(ytrain);
            return call_without_gil("DALMEK native OOM during relaxed pattern mining", [&] {
                return dalmek::mine_patterns_relaxed_cpp(td, y, n_cls, K, L, G, relaxed_cols,
                                                         timeout_s);
            });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
        py::arg("G"), py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0, kRelaxedDoc);
}
