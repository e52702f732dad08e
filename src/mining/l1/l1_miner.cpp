// The L = 1 miner: one pass over the rows counts each candidate's support and
// class counts; items are ranked by their real item utility.
#include "mining/l1/l1_miner.h"

#include "core/deadline.h"
#include "mining/shared/class_count.h"
#include "mining/shared/ranked_candidates.h"

namespace dalmek {

std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td,
                                               const std::vector<int32_t>& labels, int32_t n_cls,
                                               int32_t K, double G, double timeout_s) {
    // Labels are re-ranked first; y below means the ranked labels, and n_cls becomes the ranked
    // class count.
    const RankedLabels ranked = rank_class_labels(labels, n_cls);
    const std::vector<int32_t>& y = ranked.labels;
    n_cls = ranked.n_cls;
    const Deadline deadline(timeout_s);
    double threshold = td.riu_thresh(K);
    // Candidates are the items whose TWU reaches the threshold. rank[id] is -1 for every other
    // item, which the row loop relies on.
    const L2Candidates c = l2_rank_candidates(
        td, [&](int32_t id) { return td.item_twu[static_cast<std::size_t>(id) - 1] >= threshold; });
    if (c.order.empty()) return {};
    const std::size_t H = c.order.size();
    const std::size_t classes = static_cast<std::size_t>(n_cls);
    const int64_t n_items = static_cast<int64_t>(td.item_twu.size());

    // Support and per-class counts for H candidates are checked against the memory guard before
    // either table is allocated.
    guard_candidate_tables(H, sizeof(int32_t) + classes * sizeof(int32_t));  // support, counts
    std::vector<int32_t> global_counts(classes, 0);
    for (int32_t label : y)
        if (label >= 0 && label < n_cls) ++global_counts[label];
    std::vector<int32_t> support(H, 0);
    std::vector<int32_t> counts(l2_alloc_count<int32_t>(H, classes), 0);

    DeadlineTicker ticker(deadline);
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        // On timeout this miner returns an empty result, not the items counted so far.
        if (ticker.tick()) return {};
        const auto& row = td.transactions[r];
        if (is_placeholder_row(row)) continue;
        const int32_t label = r < y.size() ? y[r] : -1;
        const bool counted = label >= 0 && label < n_cls;
        for (int32_t id : row) {
            // Ids outside 1..n_items, or without a rank, are skipped, so they never index the
            // support or count tables.
            if (id < 1 || id > n_items || c.rank[id] < 0) continue;
            const std::size_t rank = static_cast<std::size_t>(c.rank[id]);
            ++support[rank];
            if (counted) ++counts[rank * classes + label];
        }
    }

    const std::size_t cap = static_cast<std::size_t>(K);
    const int64_t total = static_cast<int64_t>(y.size());
    std::vector<PatternEntry> result;
    result.reserve(capped_heap_reserve(cap, H));
    // Walks the candidates from the last in candidate order to the first.
    for (std::size_t k = H; k-- > 0;) {
        const int32_t item = c.order[k];
        const std::size_t idx = static_cast<std::size_t>(item) - 1;
        const double riu = idx < td.RIU.size() ? td.RIU[idx] : 0.0;
        // An item must have positive real item utility at or above the threshold. An id beyond the
        // RIU table counts as 0 and is skipped.
        if (riu < threshold || riu <= 0) continue;
        // An item in no row, or in every label row, splits nothing. For example, with 100 labels a
        // support of 100 is skipped.
        if (support[k] == 0 || support[k] == total) continue;
        const double ig =
            l2_ig_global(global_counts.data(), &counts[k * classes], support[k], total, n_cls);
        // Written as !(ig > G) so that a NaN gain is dropped as well.
        if (!(ig > G)) continue;
        l2_save(result, threshold, cap, {item}, riu, ig);
    }
    return result;
}

}  // namespace dalmek
