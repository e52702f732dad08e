// The L = 1 and L = 2 cores called directly (without the argument checks of
// the mining bindings), the plain references of the L = 2 paths (plain scan
// and row-list intersections; `reference=True`), whether bit counts use the
// hardware instruction, and a fault injected into one outer item of the
// pair phase.
#include <new>

#include <pybind11/stl.h>

#include "mining/l1/l1_miner.h"
#include "mining/l2/l2_common.h"
#include "mining/l2/l2_hotpath.h"
#include "core/popcount.h"
#include "module/native_call.h"
#include "testing_bindings.h"

using dalmek::TransactionDataCpp;
using Labels = std::vector<int32_t>;

void bind_testing_l2(py::module_& m) {
    m.def(
        "mine_l2",
        [](const TransactionDataCpp& td, const Labels& y, int32_t n_cls, int32_t K, double G,
           double timeout_s, bool reference) {
            const auto phase = reference ? dalmek::L2PairPhase::SerialReference
                                         : dalmek::L2PairPhase::Deterministic;
            py::gil_scoped_release release;
            return dalmek::l2_mine_exact(td, y, n_cls, K, G, timeout_s, phase,
                                         dalmek::L2OuterProbe{});
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("timeout_s") = 0.0, py::arg("reference") = false);

    // std::bad_alloc thrown at the start of outer item `fail_rank`, inside the
    // parallel region when there are more than 64 candidates; reported as the
    // mine_patterns_l2 binding reports an exhausted allocation.
    m.def(
        "mine_l2_failing_at",
        [](const TransactionDataCpp& td, const Labels& y, int32_t n_cls, int32_t K, double G,
           int32_t fail_rank) {
            const dalmek::L2OuterProbe probe = [fail_rank](int32_t outer_rank) {
                if (outer_rank == fail_rank) throw std::bad_alloc();
            };
            return call_without_gil("DALMEK native OOM during L=2 pattern mining hotpath", [&] {
                return dalmek::l2_mine_exact(td, y, n_cls, K, G, 0.0,
                                             dalmek::L2PairPhase::Deterministic, probe);
            });
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("fail_rank"));

    m.def("l2_popcount_in_hardware", &dalmek::popcount_in_hardware);

    m.def(
        "mine_l1",
        [](const TransactionDataCpp& td, const Labels& y, int32_t n_cls, int32_t K, double G,
           double timeout_s) {
            py::gil_scoped_release release;
            return dalmek::mine_patterns_l1_cpp(td, y, n_cls, K, G, timeout_s);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("timeout_s") = 0.0);

    m.def(
        "mine_l2_quota",
        [](const TransactionDataCpp& td, const Labels& y, int32_t n_cls, int32_t K, double G,
           const Labels& relaxed_cols, int32_t relaxed_quota, double timeout_s, bool reference) {
            py::gil_scoped_release release;
            return dalmek::l2_mine_relaxed_with_quota(td, y, n_cls, K, G, relaxed_cols,
                                                      relaxed_quota, timeout_s, reference);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("relaxed_quota") = 0, py::arg("timeout_s") = 0.0,
        py::arg("reference") = false);

    m.def(
        "mine_l2_v2",
        [](const TransactionDataCpp& td, const Labels& y, int32_t n_cls, int32_t K, double G,
           const Labels& relaxed_cols, double timeout_s, bool reference) {
            py::gil_scoped_release release;
            return dalmek::l2_mine_relaxed_v2(td, y, n_cls, K, G, relaxed_cols, timeout_s,
                                              reference);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0, py::arg("reference") = false);
}
