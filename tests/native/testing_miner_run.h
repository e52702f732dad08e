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
