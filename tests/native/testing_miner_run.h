// Shared by the bindings that run the fast and the plain recursive miner the
// way the generic drivers run it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transaction_data.h"
#include "core/pattern.h"
#include "testing_bindings.h"

// The heap's array as (utility, items, ig) tuples.
inline py::list entries_as_tuples(const std::vector<dalmek::PatternEntry>& heap) {
    py::list out;
    for (const auto& e : heap) out.append(py::make_tuple(e.utility, e.items, e.ig));
    return out;
}

// Runs miner.mine over the record without the interpreter lock; a passed
// deadline is reported as true rather than thrown.
template <typename Miner>
bool mine_reporting_timeout(Miner& miner, const dalmek::TransactionDataCpp& td,
                            const std::vector<int32_t>& y, int32_t n_cls) {
    py::gil_scoped_release release;
    try {
        miner.mine(td.transactions, td.item_twu, y, n_cls, td.item_col, td.item_iu,
                   td.transaction_utils);
    } catch (const dalmek::DeadlinePassed&) {
        return true;
    }
    return false;
}

// mine_reporting_timeout, then both heaps, the final threshold and whether
// the deadline passed.
template <typename Miner>
py::dict mine_reporting_heaps(Miner& miner, const dalmek::TransactionDataCpp& td,
                              const std::vector<int32_t>& y, int32_t n_cls) {
    const bool timed_out = mine_reporting_timeout(miner, td, y, n_cls);
    py::dict d;
    d["heap"] = entries_as_tuples(miner.heap);
    d["ig_heap"] = entries_as_tuples(miner.ig_heap);
    d["threshold"] = miner.threshold;
    d["timed_out"] = timed_out;
    return d;
}
