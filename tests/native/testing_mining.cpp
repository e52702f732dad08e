// Internals of the recursive miner: utility lists, information gain, the
// EUCS switches, the shared bounded heap and the miner's state after mine().
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core/transaction_data.h"
#include "core/bounded_heap.h"
#include "mining/shared/candidate_order.h"
#include "mining/shared/eucs_switches.h"
#include "mining/generic_drivers.h"
#include "mining/recursive/thuisl.h"
#include "mining/recursive/utility_list.h"
#include "plain_utility_list.h"
#include "testing_bindings.h"
#include "testing_miner_run.h"

using dalmek::PatternEntry;
using dalmek::THUIsl;
using dalmek::TransactionDataCpp;
using dalmek::plain::PlainUL;

namespace {

// Runs THUIsl::mine as the generic drivers do, but from a given start
// threshold, and reports the miner's state afterwards.
py::dict run_thuisl(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                    int32_t K, int32_t L, double G, py::object threshold,
                    const std::vector<int32_t>& relaxed_cols, double timeout_s,
                    bool speculate_first) {
    // Each call builds a fresh miner with its own K, L and G, so no heap, threshold or EUCS state
    // carries over from an earlier test.
    THUIsl miner(K, L, G);
    // The probe is local and the miner keeps only its address, so it must stay alive until the
    // counts are read below, which it does since it lives to the end of this function.
    dalmek::SearchProbe probe;
    // The flag is set before the probe is attached so that the whole search sees one setting.
    probe.speculate_first = speculate_first;
    miner.attach_probe(&probe);
    // With no threshold given, the start is td.riu_thresh(K), as in plain_generic; a number lets a
    // test start the search above or below that value.
    miner.threshold = threshold.is_none() ? td.riu_thresh(K) : threshold.cast<double>();
    miner.relaxed_cols = relaxed_cols;
    // The deadline is set before mining; if it passes, mine_reporting_heaps reports timed_out as
    // true and the state below is whatever the search had reached by then.
    miner.deadline = dalmek::Deadline(timeout_s);
    // The interpreter lock is released only while mine() runs; the heaps, threshold and timed_out
    // flag are added here, and the entries below add the rest of the miner's state.
    py::dict d = mine_reporting_heaps(miner, td, y, n_cls);
    d["ig_threshold"] = miner.ig_threshold;
    d["eucs_on"] = miner.eucs_on;
    d["eucs_n"] = miner.eucs_n;
    d["eucs_index"] = miner.eucs_index;
    d["eucs"] = miner.eucs;
    // The counts are read by reference from the probe, which is still alive here.
    const dalmek::SearchProbe::ExtensionCounts& counts = probe.extensions;
    // All four extension counts are nested in one dict so a test can compare them as a whole.
    d["extensions"] = py::dict(py::arg("replayed") = counts.replayed, py::arg("live") = counts.live,
                               py::arg("undecided") = counts.undecided,
                               py::arg("incomplete") = counts.incomplete);
    d["split_tasks"] = probe.split_tasks;
    d["compact_roots"] = probe.compact_roots;
    return d;
}

// Offers (utility, ig) pairs in order to one bounded heap; returns the array
// as (utility, ig) tuples and the final threshold.
py::tuple heap_after_offers(const std::vector<std::pair<double, double>>& offers, std::size_t K,
                            bool by_ig) {
    // The array is kept in exactly the layout bounded_heap_offer leaves it, not re-sorted, so
    // tests see the heap's own order.
    std::vector<PatternEntry> heap;
    // The threshold is passed by reference on every offer, so the value returned is what the last
    // offer left; with no offers it stays minus infinity.
    double threshold = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < offers.size(); ++i) {
        // The offer's index goes in as the only item, so each surviving entry names the offer it
        // came from; for example, items {2} is the third pair offered.
        PatternEntry e{offers[i].first, {static_cast<int32_t>(i)}, offers[i].second};
        // One heap routine serves both orders; only the key type decides whether entries compete
        // by ig or by utility.
        if (by_ig)
            dalmek::bounded_heap_offer(heap, threshold, K, std::move(e), dalmek::IgKey{});
        else
            dalmek::bounded_heap_offer(heap, threshold, K, std::move(e), dalmek::UtilityKey{});
    }
    py::list out;
    // The tuple order (utility, ig, index) differs from entries_as_tuples; items[0] always exists
    // because each entry was built with exactly one item.
    for (const auto& e : heap) out.append(py::make_tuple(e.utility, e.ig, e.items[0]));
    return py::make_tuple(out, threshold);
}

void bind_utility_list(py::module_& m) {
    // The reference list type, in the form the plain search builds.
    py::class_<PlainUL>(m, "UL")
        .def(py::init<int32_t>(), py::arg("item") = 0)
        .def_readonly("item", &PlainUL::item)
        .def_readonly("iutil", &PlainUL::iutil)
        .def_readonly("rutil", &PlainUL::rutil)
        .def_readonly("ig", &PlainUL::ig)
        .def_readonly("tids", &PlainUL::tids)
        .def_readonly("iu", &PlainUL::iu)
        .def_readonly("ru", &PlainUL::ru)
        .def_readonly("sealed", &PlainUL::sealed)
        .def_property_readonly("elems",
                               [](const PlainUL& ul) {
                                   // The elements are copied into a new list of (tid, iu, ru)
                                   // tuples on every access, so changing the list does not touch
                                   // the UL.
                                   py::list out;
                                   for (const auto& e : ul.elems)
                                       out.append(py::make_tuple(e.tid, e.iu, e.ru));
                                   return out;
                               })
        .def("add", &PlainUL::add, py::arg("tid"), py::arg("iu"), py::arg("ru"))
        .def("seal", &PlainUL::seal)
        .def("seal_from_arrays", &PlainUL::seal_from_arrays, py::arg("tids"), py::arg("iu"),
             py::arg("ru"))
        .def("compute_ig", &PlainUL::compute_ig, py::arg("parent"), py::arg("y"),
             py::arg("n_cls"));

    m.def("information_gain_from_child_parent_counts",
          &dalmek::information_gain_from_child_parent_counts, py::arg("child_counts"),
          py::arg("n_child"), py::arg("parent_counts"), py::arg("n_parent"));
}

}  // namespace

void bind_testing_mining(py::module_& m) {
    bind_utility_list(m);

    // ids is taken by value so that plain gets its own copy and both sorts start from the same
    // input.
    m.def(
        "candidate_orders",
        [](std::vector<int32_t> ids, const std::vector<double>& item_twu) {
            std::vector<int32_t> plain = ids;
            dalmek::sort_candidate_order(plain, item_twu);
            int64_t steps = 0;
            // This sort works in place on ids and calls the callback once per step, so steps
            // counts those calls.
            dalmek::sort_candidate_order_in_steps(ids, item_twu, [&] { ++steps; });
            return py::make_tuple(plain, ids, steps);
        },
        py::arg("ids"), py::arg("item_twu"),
        "The candidate order of `ids` by the plain sort and by the sort in steps, and the "
        "steps the latter took.");
    m.def("eucs_enabled_for", &dalmek::eucs_enabled_for, py::arg("transactions"),
          py::arg("rank"), py::arg("H"), py::arg("nan_density_enables"));
    m.def("eucs_cell_index", &dalmek::eucs_cell_index, py::arg("H"), py::arg("lo"),
          py::arg("hi"));
    m.def("heap_after_offers", &heap_after_offers, py::arg("offers"), py::arg("K"),
          py::arg("by_ig"));

    // The defaults give the drivers' start: threshold None means riu_thresh(K), no relaxed
    // columns, and speculate_first off.
    m.def("run_thuisl", &run_thuisl, py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"),
          py::arg("L"), py::arg("G"), py::arg("threshold") = py::none(),
          py::arg("relaxed_cols") = std::vector<int32_t>{}, py::arg("timeout_s") = 0.0,
          py::arg("speculate_first") = false);

    // The drivers without the bindings' argument checks; patterns as
    // (utility, items, ig) tuples.
    m.def(
        "mine_patterns_generic_cpp",
        [](const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
           int32_t L, double G, double timeout_s) {
            // result is declared outside the block so that it outlives the lock release.
            std::vector<PatternEntry> result;
            {
                // The lock is released only around the native call; entries_as_tuples builds
                // Python objects and so runs after the block, once the lock is held again.
                py::gil_scoped_release release;
                result = dalmek::mine_patterns_generic_cpp(td, y, n_cls, K, L, G, timeout_s);
            }
            return entries_as_tuples(result);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("L"), py::arg("G"),
        py::arg("timeout_s") = 0.0);
    m.def(
        "mine_patterns_generic_relaxed_cpp",
        [](const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
           int32_t L, double G, const std::vector<int32_t>& relaxed_cols, double timeout_s) {
            // Same pattern as above: mine without the lock, then convert with it.
            std::vector<PatternEntry> result;
            {
                py::gil_scoped_release release;
                result = dalmek::mine_patterns_generic_relaxed_cpp(td, y, n_cls, K, L, G,
                                                                   relaxed_cols, timeout_s);
            }
            return entries_as_tuples(result);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("K"), py::arg("L"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0);
}
