// The plain recursive miner (the reference for the fast search) run as the
// generic drivers run the fast one.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core/transaction_data.h"
#include "mining/recursive/gain_gate.h"
#include "core/pattern.h"
#include "mining/recursive/utility_list.h"
#include "plain_recursive_miner.h"
#include "testing_bindings.h"
#include "testing_miner_run.h"

using dalmek::PatternEntry;
using dalmek::TransactionDataCpp;

namespace {

// mine_patterns_generic_cpp (relaxed_cols empty) or
// mine_patterns_generic_relaxed_cpp with the plain search; both heaps and the
// final threshold are reported.
py::dict plain_generic(const TransactionDataCpp& td, const std::vector<int32_t>& y,
                       int32_t n_cls, int32_t K, int32_t L, double G,
                       const std::vector<int32_t>& relaxed_cols, double timeout_s) {
    // Set up like run_thuisl with the default threshold, but with the plain miner and no probe.
    dalmek::plain::PlainTHUIsl miner(K, L, G);
    miner.relaxed_cols = relaxed_cols;
    // The start threshold is always riu_thresh(K); unlike run_thuisl, there is no way to pass a
    // different one.
    miner.threshold = td.riu_thresh(K);
    miner.deadline = dalmek::Deadline(timeout_s);
    return mine_reporting_heaps(miner, td, y, n_cls);
}

// Builds the reference counts from parent, then measures child's information gain against them.
double exact_child_gain(const std::vector<int32_t>& parent, const std::vector<int32_t>& child,
                        const std::vector<int32_t>& y, int32_t n_cls) {
    const dalmek::ReferenceCounts ref = dalmek::reference_counts(&parent, y, n_cls);
    // A fresh scratch buffer is made on each call, so no state is shared between calls.
    std::vector<int32_t> scratch;
    return dalmek::information_gain_against(ref, child, y, scratch);
}

// The gain gate's verdict on `child` against `parent` for the gate G.
std::string gain_gate_verdict(const std::vector<int32_t>& parent,
                              const std::vector<int32_t>& child, const std::vector<int32_t>& y,
                              int32_t n_cls, double G) {
    // The gate is reset to y's length and its scratch is sized for n_cls before decide is called.
    const dalmek::ReferenceCounts ref = dalmek::reference_counts(&parent, y, n_cls);
    dalmek::GainGate gate;
    gate.reset(y.size());
    dalmek::GainGate::Scratch scratch;
    scratch.prepare(n_cls);
    // Any verdict other than Passes or Fails is reported as "undecided".
    switch (gate.decide(gate.reference(ref), child, y, G, scratch)) {
        case dalmek::GainVerdict::Passes: return "passes";
        case dalmek::GainVerdict::Fails: return "fails";
        default: return "undecided";
    }
}

}  // namespace

// plain_generic's defaults match run_thuisl's: no relaxed columns and timeout_s set to 0.0.
void bind_testing_recursive(py::module_& m) {
    m.def("plain_generic", &plain_generic, py::arg("td"), py::arg("y"), py::arg("n_cls"),
          py::arg("K"), py::arg("L"), py::arg("G"),
          py::arg("relaxed_cols") = std::vector<int32_t>{}, py::arg("timeout_s") = 0.0);
    m.def("exact_child_gain", &exact_child_gain, py::arg("parent"), py::arg("child"),
          py::arg("y"), py::arg("n_cls"));
    m.def("gain_gate_verdict", &gain_gate_verdict, py::arg("parent"), py::arg("child"),
          py::arg("y"), py::arg("n_cls"), py::arg("G"));
}
