// What the L = 1 and L = 2 miners share: candidates ranked in candidate
// order, checked table sizes, the information gain of a row subset from
// class counts, and the two bounded heaps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/bounded_heap.h"
#include "core/pattern.h"
#include "core/transaction_data.h"
#include "mining/shared/candidate_order.h"
#include "mining/shared/table_guard.h"

namespace dalmek {

// Candidates in candidate order (item_twu ascending, ties by id) and the rank
// table: one entry per id 0 .. item count, -1 for non-candidates.
struct L2Candidates {
    std::vector<int32_t> order;
    std::vector<int32_t> rank;
};

// a * b elements of T, or std::bad_alloc when that cannot exist; sizes
// derived from caller input are checked here before anything is allocated.
template <typename T>
std::size_t l2_alloc_count(uint64_t a, uint64_t b) {
    const uint64_t limit = std::vector<T>().max_size();
    if (a != 0 && b > limit / a) throw std::bad_alloc();
    return static_cast<std::size_t>(a * b);
}

// Reservation for a heap of capacity K that can never hold more than
// `max_entries`: a huge K must not become a huge allocation.
inline std::size_t capped_heap_reserve(uint64_t K, uint64_t max_entries) {
    return static_cast<std::size_t>(std::min(K, max_entries) + 1);
}

// Items admitted by `admit(id)`, in candidate order.
template <typename Admit>
L2Candidates l2_rank_candidates(const TransactionDataCpp& td, Admit admit) {
    const std::size_t n_items = td.item_twu.size();
    guard_item_tables(n_items, 2 * sizeof(int32_t));  // rank, and order at most
    L2Candidates c;
    c.rank.assign(n_items + 1, -1);
    for (std::size_t id = 1; id <= n_items; ++id)
        if (admit(static_cast<int32_t>(id))) c.order.push_back(static_cast<int32_t>(id));
    sort_candidate_order(c.order, td.item_twu);
    for (std::size_t r = 0; r < c.order.size(); ++r) c.rank[c.order[r]] = static_cast<int32_t>(r);
    return c;
}

// Information gain (nats) of a subset of `support` rows against all `total`
// labels, from class counts: NaN when the subset is every row.
double l2_ig_global(const int32_t* global_counts, const int32_t* subset_counts, int64_t support,
                    int64_t total, int32_t n_cls);

// The bounded utility heap and its information-gain twin.
inline bool l2_save(std::vector<PatternEntry>& heap, double& threshold, std::size_t K,
                    std::vector<int32_t> items, double utility, double ig) {
    return bounded_heap_offer(heap, threshold, K, PatternEntry{utility, std::move(items), ig},
                              UtilityKey{});
}
inline bool l2_save_by_ig(std::vector<PatternEntry>& heap, double& threshold, std::size_t K,
                          std::vector<int32_t> items, double utility, double ig) {
    return bounded_heap_offer(heap, threshold, K, PatternEntry{utility, std::move(items), ig},
                              IgKey{});
}

}  // namespace dalmek
