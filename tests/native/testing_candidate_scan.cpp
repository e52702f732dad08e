// The recursive miner's scan of the transactions, fast and plain, on the
// inputs THUIsl::mine prepares from a record: candidates in candidate order
// from a start threshold, ranked labels, the optional per-item and per-row
// tables where mine would use them. Any of the record's tables can be
// replaced, so malformed transactions reach the scan as they would from a
// hand-built record.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core/transaction_data.h"
#include "mining/shared/candidate_order.h"
#include "mining/recursive/candidate_scan.h"
#include "mining/shared/class_count.h"
#include "core/deadline.h"
#include "mining/recursive/utility_list.h"
#include "module/native_call.h"
#include "plain_candidate_scan.h"
#include "testing_bindings.h"

using dalmek::EucsTable;
using dalmek::TransactionDataCpp;
using dalmek::UL;

namespace {

// What mine hands the scan, owned here.
struct ScanCase {
    std::vector<std::vector<int32_t>> transactions;
    std::vector<std::vector<double>> row_utils;
    std::vector<double> item_iu;
    std::vector<int32_t> item_col;
    std::vector<int32_t> rank;
    std::vector<int32_t> order;
    dalmek::RankedLabels labels;
    int32_t L = -1;
    bool eucs = false;
    bool compact = false;  // the lists may be made compact
    std::size_t n_items = 0;
};

template <typename T>
T from_record_or(const py::object& given, const T& of_record) {
    return given.is_none() ? of_record : given.cast<T>();
}

ScanCase make_case(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                   int32_t L, double threshold, bool eucs, const py::object& transactions,
                   const py::object& transaction_utils, const py::object& item_iu,
                   const py::object& item_col) {
    ScanCase c;
    c.transactions = from_record_or(transactions, td.transactions);
    c.row_utils = from_record_or(transaction_utils, td.transaction_utils);
    c.item_iu = from_record_or(item_iu, td.item_iu);
    c.item_col = from_record_or(item_col, td.item_col);
    c.labels = dalmek::rank_class_labels(y, n_cls);
    c.L = L;
    c.eucs = eucs;
    c.n_items = td.item_twu.size();
    for (std::size_t x = 1; x <= c.n_items; ++x)
        if (threshold <= td.item_twu[x - 1]) c.order.push_back(static_cast<int32_t>(x));
    dalmek::sort_candidate_order(c.order, td.item_twu);
    c.rank.assign(c.n_items + 1, -1);
    for (std::size_t r = 0; r < c.order.size(); ++r)
        c.rank[c.order[r]] = static_cast<int32_t>(r);
    return c;
}

// The results of one scan, as mine leaves them.
struct ScanResult {
    std::vector<UL> lists;
    EucsTable eucs;
    dalmek::LeafTables leaves;
    dalmek::CompactRoots compact;
    bool eucs_on = false;
    bool leaves_on = false;
};

// The empty lists and switches mine sets up before its scan.
void prepare_result(const ScanCase& c, ScanResult& out) {
    const std::size_t H = c.order.size();
    out.lists.reserve(H);
    for (int32_t item : c.order) out.lists.emplace_back(item);
    out.eucs_on = c.eucs;
    out.leaves_on = H > 0 && (c.L == -1 || c.L == 2 || c.L == 3);
}

void run_scan(const ScanCase& c, bool plain, double timeout_s, ScanResult& out) {
    const std::size_t H = c.order.size();
    const dalmek::ScanSources sources{
        c.transactions,
        c.rank,
        c.labels.labels,
        c.labels.n_cls,
        c.item_iu.size() >= c.n_items ? &c.item_iu : nullptr,
        c.row_utils.empty() ? nullptr : &c.row_utils,
        c.item_col.size() >= c.n_items ? &c.item_col : nullptr};
    dalmek::ScanTargets targets;
    targets.eucs = c.eucs ? &out.eucs : nullptr;
    targets.eucs_cells = H * (H > 0 ? H - 1 : 0) / 2;
    targets.leaves = out.leaves_on ? &out.leaves : nullptr;
    targets.leaf_limit = c.L == -1 ? H : static_cast<std::size_t>(c.L);
    targets.leaf_counts = c.L != -1;
    targets.compact = c.compact ? &out.compact : nullptr;
    const dalmek::Deadline deadline(timeout_s);
    dalmek::DeadlineTicker ticker(deadline);
    if (plain)
        dalmek::plain::scan_candidates(sources, targets, out.lists, deadline, ticker);
    else
        dalmek::scan_candidates(sources, targets, out.lists, deadline, ticker);
}

// The entries of compact list x, as the search writes them out: its
// candidate's utility, and the utilities after it summed from the row's end.
void expand_compact(const dalmek::CompactRoots& roots, std::size_t x, const UL& list,
                    std::vector<double>& iu, std::vector<double>& ru) {
    iu.assign(list.tids.size(), roots.utility[x]);
    ru.clear();
    for (const int32_t t : list.tids)
        ru.push_back(roots.remaining(t, static_cast<dalmek::CompactRoots::Rank>(x)));
}

py::dict result_as_dict(const ScanCase& c, const ScanResult& r) {
    py::dict d;
    d["order"] = c.order;
    py::list lists;
    py::list terms;
    std::vector<double> iu, ru;
    for (std::size_t x = 0; x < r.lists.size(); ++x) {
        const UL& list = r.lists[x];
        if (r.compact.active) {
            expand_compact(r.compact, x, list, iu, ru);
            const dalmek::RootBoundTerms& t = r.compact.terms[x];
            terms.append(py::make_tuple(t.sum, t.magnitude, t.non_negative, t.integral));
        }
        lists.append(py::make_tuple(list.item, list.tids, r.compact.active ? iu : list.iu,
                                    r.compact.active ? ru : list.ru, list.iutil, list.rutil));
    }
    d["lists"] = lists;
    d["compact"] = r.compact.active;
    d["terms"] = terms;
    // Compact lists leave the EUCS cells to the search.
    d["eucs"] = r.eucs_on && !r.compact.active
                    ? py::cast(std::vector<double>(r.eucs.begin(), r.eucs.end()))
                    : py::none();
    py::list leaves;
    if (r.leaves_on) {
        for (std::size_t e = 0; e < r.leaves.maps.size(); ++e)
            for (const auto& [s, leaf] : r.leaves.maps[e])
                leaves.append(py::make_tuple(static_cast<int64_t>(e), s, leaf.utility, leaf.support,
                                             leaf.counts));
    }
    d["leaves"] = r.leaves_on ? py::object(leaves) : py::none();
    return d;
}

const char* const kOomText = "candidate scan: out of memory";

}  // namespace

void bind_testing_candidate_scan(py::module_& m) {
    // One scan (the fast one, or the plain reference with plain=True):
    // the order of the candidates, each list as (item, tids, iu, ru, iutil,
    // rutil), the EUCS cells (None when off) and the leaves as
    // (end, start, utility, support, counts) in each map's iteration order
    // (None when mine would keep none). With compact=True the lists may be
    // made compact, as mine asks where it searches pairs: "compact" tells
    // whether they were, each list's entries are then written out from the
    // compact rows, "terms" holds each list's bound terms as (sum,
    // magnitude, non_negative, integral), and the EUCS cells are None.
    m.def(
        "candidate_scan",
        [](const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t L,
           double threshold, bool eucs, bool plain, py::object transactions,
           py::object transaction_utils, py::object item_iu, py::object item_col,
           double timeout_s, bool compact) {
            ScanCase c = make_case(td, y, n_cls, L, threshold, eucs, transactions,
                                   transaction_utils, item_iu, item_col);
            c.compact = compact && !plain;
            ScanResult r;
            call_without_gil(kOomText, [&] {
                prepare_result(c, r);
                run_scan(c, plain, timeout_s, r);
            });
            return result_as_dict(c, r);
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("L"), py::arg("threshold") = 0.0,
        py::arg("eucs") = true, py::arg("plain") = false, py::arg("transactions") = py::none(),
        py::arg("transaction_utils") = py::none(), py::arg("item_iu") = py::none(),
        py::arg("item_col") = py::none(), py::arg("timeout_s") = 0.0,
        py::arg("compact") = false);

    // Best of `repeats` wall times in seconds of the scan alone (the lists
    // made and the tables freed outside the clock).
    m.def(
        "candidate_scan_seconds",
        [](const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t L,
           double threshold, bool eucs, bool plain, int repeats) {
            const ScanCase c = make_case(td, y, n_cls, L, threshold, eucs, py::none(),
                                         py::none(), py::none(), py::none());
            return call_without_gil(kOomText, [&] {
                double best = std::numeric_limits<double>::infinity();
                for (int k = 0; k < repeats; ++k) {
                    std::optional<ScanResult> r(std::in_place);
                    prepare_result(c, *r);
                    const auto start = std::chrono::steady_clock::now();
                    run_scan(c, plain, 0.0, *r);
                    const auto stop = std::chrono::steady_clock::now();
                    best = std::min(best, std::chrono::duration<double>(stop - start).count());
                    r.reset();
                }
                return best;
            });
        },
        py::arg("td"), py::arg("y"), py::arg("n_cls"), py::arg("L"), py::arg("threshold") = 0.0,
        py::arg("eucs") = true, py::arg("plain") = false, py::arg("repeats") = 5);
}
