/*
 * Routes mining calls by L to the L = 2 hot path, the L = 1 miner or the recursive THUIsl miner,
 * and wraps THUIsl runs so that a deadline simply ends mining. The generic drivers set the miner's
 * threshold and deadline, run mine over the transaction data and return the heap as it stands. The
 * relaxed driver then merges the utility heap with the ig heap.
 */
#include "mining/generic_drivers.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "mining/l1/l1_miner.h"
#include "mining/l2/l2_hotpath.h"
#include "mining/recursive/thuisl.h"

namespace dalmek {

namespace {

// Runs the miner; a timeout leaves the heaps as they stand and is not an
// error. Every other exception propagates.
void run_until_done_or_timeout(THUIsl& miner, const TransactionDataCpp& td,
                               const std::vector<int32_t>& y, int32_t n_cls, double timeout_s) {
    // The starting threshold td.riu_thresh(K) is set before mine, so the first pruning step
    // already uses it.
    miner.threshold = td.riu_thresh(miner.K);
    miner.deadline = Deadline(timeout_s);
    try {
        miner.mine(td.transactions, td.item_twu, y, n_cls, td.item_col, td.item_iu,
                   td.transaction_utils);
    } catch (const DeadlinePassed&) {
    }
}

}  // namespace

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td,
                                            const std::vector<int32_t>& y, int32_t n_cls,
                                            int32_t K, int32_t L, double G, double timeout_s) {
    // Every L other than 1 and 2, including 0 or negative values, goes to the generic miner. The
    // bindings check L with validate_mining_params before calling.
    if (L == 2) return mine_patterns_l2_cpp(td, y, n_cls, K, G, timeout_s);
    if (L == 1) return mine_patterns_l1_cpp(td, y, n_cls, K, G, timeout_s);
    return mine_patterns_generic_cpp(td, y, n_cls, K, L, G, timeout_s);
}

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<int32_t>& y, int32_t n_cls,
                                                    int32_t K, int32_t L, double G,
                                                    double timeout_s) {
    THUIsl miner(K, L, G);
    run_until_done_or_timeout(miner, td, y, n_cls, timeout_s);
    return std::move(miner.heap);
}

std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<int32_t>& y, int32_t n_cls,
                                                    int32_t K, int32_t L, double G,
                                                    const std::vector<int32_t>& relaxed_cols,
                                                    double timeout_s) {
    if (L == 2)
        return mine_patterns_l2_augmented_patterns_v2_cpp(td, y, n_cls, K, G, relaxed_cols,
                                                          timeout_s);
    return mine_patterns_generic_relaxed_cpp(td, y, n_cls, K, L, G, relaxed_cols, timeout_s);
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    int32_t L, double G, const std::vector<int32_t>& relaxed_cols, double timeout_s) {
    THUIsl miner(K, L, G);
    miner.relaxed_cols = relaxed_cols;
    run_until_done_or_timeout(miner, td, y, n_cls, timeout_s);
    // With no relaxed columns, or no item-to-column map, only the utility heap is returned,
    // exactly as mine_patterns_generic_cpp would return it.
    if (relaxed_cols.empty() || td.item_col.empty()) return std::move(miner.heap);
    std::vector<PatternEntry> merged = std::move(miner.heap);
    merged.insert(merged.end(), miner.ig_heap.begin(), miner.ig_heap.end());
    // The merged list holds the entries of both heaps. Sorting by ig descending and cutting keeps
    // the K best by information gain, and a K of 0 or less cuts the list to empty.
    sort_by_ig_descending_cut(merged, K > 0 ? static_cast<std::size_t>(K) : 0);
    return merged;
}

}  // namespace dalmek
