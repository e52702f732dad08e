// The relaxed L = 2 variants: items of the relaxed columns enter as
// candidates whatever their TWU, and every pattern that holds one is ranked
// by information gain in a pool of its own. Both run on the calling thread.
#include <algorithm>

#include "mining/shared/class_count.h"
#include "mining/shared/eucs_switches.h"
#include "mining/l2/l2_common.h"
#include "mining/l2/l2_engines.h"
#include "mining/l2/l2_hotpath.h"

namespace dalmek {

namespace {

// The two pools and their capacities (0 = the pool takes nothing).
struct RelaxedPools {
    std::vector<PatternEntry> ordinary;  // utility heap
    // Has no default value: mine_relaxed_pools seeds it from td.riu_thresh(K) before the first
    // offer, and both offer and the ordinary-pair gates in relaxed_pairs compare against it.
    double utility_thr;
    std::size_t ordinary_cap;
    std::vector<PatternEntry> relaxed;  // information-gain heap
    double ig_thr = -std::numeric_limits<double>::infinity();
    std::size_t relaxed_cap;
};

// One flag per item id 0 .. item count: its item_col entry is a relaxed column.
std::vector<char> relaxed_flags(const TransactionDataCpp& td,
                                const std::vector<int32_t>& relaxed_cols) {
    // Item ids run from 1, so the table has n_items + 1 slots and slot 0 stays 0.
    const std::size_t n_items = td.item_twu.size();
    guard_item_tables(n_items, sizeof(char));
    std::vector<char> flags(n_items + 1, 0);
    if (relaxed_cols.empty() || td.item_col.empty()) return flags;
    // Sorts a copy so each item's column can be looked up with binary_search.
    std::vector<int32_t> cols = relaxed_cols;
    std::sort(cols.begin(), cols.end());
    // Items past the end of item_col keep flag 0. For example, with item_col {3, 5, 3} and
    // relaxed_cols {3}, flags[1] and flags[3] become 1 and flags[2] stays 0.
    const std::size_t known = std::min(n_items, td.item_col.size());
    for (std::size_t id = 1; id <= known; ++id)
        flags[id] = std::binary_search(cols.begin(), cols.end(), td.item_col[id - 1]) ? 1 : 0;
    return flags;
}

// A pattern goes to exactly one pool, chosen by `relaxed`. The relaxed pool asks only for positive
// utility and ranks by gain, with no G gate. The ordinary pool also needs the current utility
// threshold and a gain above G, so a NaN gain is refused. A pool with capacity 0 takes nothing.
void offer(RelaxedPools& pools, bool relaxed, double G, std::vector<int32_t> items,
           double utility, double ig) {
    if (relaxed) {
        if (pools.relaxed_cap > 0 && utility > 0)
            l2_save_by_ig(pools.relaxed, pools.ig_thr, pools.relaxed_cap, std::move(items),
                          utility, ig);
    } else if (pools.ordinary_cap > 0 && utility > 0 && utility >= pools.utility_thr && ig > G) {
        l2_save(pools.ordinary, pools.utility_thr, pools.ordinary_cap, std::move(items), utility,
                ig);
    }
}

// A pair found while visiting one outer item. It is held back until the visit ends so that a
// timeout can drop the whole batch.
struct RelaxedChild {
    double utility;
    double ig;
    int32_t first;
    int32_t second;
    bool relaxed;
};

// The serial pair phase. At a passed deadline it stops: the pools keep what
// was offered before, the current outer item's pairs are dropped.
template <typename Engine>
void relaxed_pairs(const L2Mining& m, const Engine& engine, typename Engine::Scratch& scratch,
                   const std::vector<char>& flags, const std::vector<int32_t>& y,
                   const std::vector<int32_t>& item_col, int32_t n_cls, double G,
                   DeadlineTicker& ticker, RelaxedPools& pools) {
    L2RowSetGroups siblings;
    std::vector<RelaxedChild> children;
    const int64_t total = static_cast<int64_t>(y.size());
    // The last list is never an outer item.
    for (int32_t a = static_cast<int32_t>(m.H) - 2; a >= 0; --a) {
        if (ticker.tick()) return;
        const L2UL& A = m.lists[a];
        const bool a_relaxed = flags[A.item] != 0;
        // A NaN gain fails the outer gate here, unlike the exact path.
        const bool outer_ok = a_relaxed ? A.iutil > 0
                                        : A.ig > G && A.iutil > 0 &&
                                              A.iutil + A.rutil >= pools.utility_thr;
        if (!outer_ok) continue;
        siblings.clear();
        children.clear();
        bool timed_out = false;
        // Called once per partner b. Once the deadline passes, timed_out stays set and every later
        // partner is skipped. A relaxed pair gets no utility floor and no EUCS pre-filter, because
        // its pool takes any positive utility and ranks by gain, so utility pruning could drop
        // pairs that pool would accept.
        const auto want = [&](int32_t b) {
            L2Want w;
            timed_out = timed_out || ticker.tick();
            const L2UL& B = m.lists[b];
            const bool b_relaxed = flags[B.item] != 0;
            // Two items of the same column never pair. A partner passes on its own gain above G or
            // on being relaxed.
            w.skip = timed_out || l2_same_column(item_col, A.item, B.item) ||
                     !(B.ig > G || b_relaxed);
            const bool relaxed = a_relaxed || b_relaxed;
            if (!relaxed) w.floor = pools.utility_thr;
            w.eucs = !relaxed;
            return w;
        };
        engine.visit(m, a, want, [&](const L2PairStats& st) {
            const int32_t b_item = m.lists[st.second].item;
            const bool relaxed = a_relaxed || flags[b_item] != 0;
            // Gain from the pair's class counts and support against the global class counts.
            const double ig = l2_ig_global(m.global_counts.data(), st.counts, st.support, total,
                                           n_cls);
            if (!(ig > G || relaxed)) return;
            // As in the exact path: a pair its pool cannot take at this outer
            // item's threshold does not claim its row set.
            if (!(st.utility > 0 && (relaxed || st.utility >= pools.utility_thr))) return;
            // Pairs of this outer item are grouped by row set, first by support and class counts
            // and then confirmed by engine.same_rows. Only the pair that opened a group is kept,
            // so later partners covering the same rows are dropped.
            const int32_t first = siblings.find_or_add(st, n_cls, st.second, [&](int32_t earlier) {
                return engine.same_rows(m, a, earlier, st.second, scratch);
            });
            if (first != st.second) return;
            children.push_back({st.utility, ig, A.item, b_item, relaxed});
        }, scratch);
        // On timeout this outer item's children are discarded; earlier offers stay in the pools.
        if (timed_out) return;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            offer(pools, it->relaxed, G, {it->first, it->second}, it->utility, it->ig);
    }
}

// Mines both pools; false when the deadline passed during the row scan.
// `plain` runs the plain scan and row-list intersections.
bool mine_relaxed_pools(const TransactionDataCpp& td, const std::vector<int32_t>& labels,
                        int32_t n_cls, int32_t K, double G,
                        const std::vector<int32_t>& relaxed_cols, double timeout_s, bool plain,
                        RelaxedPools& pools) {
    // Pair statistics use the ranked labels, and n_cls is replaced by the ranked class count.
    const RankedLabels ranked = rank_class_labels(labels, n_cls);
    const std::vector<int32_t>& y = ranked.labels;
    n_cls = ranked.n_cls;
    const Deadline deadline(timeout_s);
    // The scan and the pair phase share this ticker, so the timeout covers the whole call.
    DeadlineTicker ticker(deadline);  // one counter for the whole call
    const std::vector<char> flags = relaxed_flags(td, relaxed_cols);
    const double seed_thr = td.riu_thresh(K);
    pools.utility_thr = seed_thr;
    // An item is a candidate when its TWU reaches the seed threshold or its column is relaxed.
    // item_twu is indexed by id - 1, flags by id.
    const L2Candidates candidates = l2_rank_candidates(td, [&](int32_t id) {
        return td.item_twu[static_cast<std::size_t>(id) - 1] >= seed_thr || flags[id] != 0;
    });
    // With no candidates the pools stay empty and the call counts as finished.
    if (candidates.order.empty()) return true;
    L2Mining m;
    const auto mine = [&](const auto& engine, auto make_scratch) {
        const uint64_t H = static_cast<uint64_t>(m.H);
        // Upper bound on the patterns: H singletons plus H(H-1)/2 pairs, e.g. H = 4 gives 10. The
        // reserve is capped by each pool's capacity.
        const uint64_t possible = H * (H + 1) / 2;
        pools.ordinary.reserve(capped_heap_reserve(pools.ordinary_cap, possible));
        pools.relaxed.reserve(capped_heap_reserve(pools.relaxed_cap, possible));
        // Singletons are offered before any pair, from the last rank down to rank 0.
        for (int64_t r = m.H - 1; r >= 0; --r) {
            const L2UL& ul = m.lists[static_cast<std::size_t>(r)];
            offer(pools, flags[ul.item] != 0, G, {ul.item}, ul.iutil, ul.ig);
        }
        auto scratch = make_scratch();
        relaxed_pairs(m, engine, scratch, flags, y, td.item_col, n_cls, G, ticker, pools);
    };
    return plain ? l2_scan_plain(td, y, n_cls, candidates, ticker, m, mine)
                 : l2_scan_with_engine(td, y, n_cls, candidates, ticker, m, mine);
}

// The quota carved out of K: at least one ordinary slot stays for K >= 2.
std::size_t clipped_quota(int32_t K, int32_t relaxed_quota) {
    // For example, K = 10 and quota 15 give 9, leaving 1 ordinary slot. K = 1 and quota 3 give 1,
    // leaving none. A negative quota gives 0.
    const int64_t q = std::max<int64_t>(relaxed_quota, 0);
    const int64_t limit = K >= 2 ? int64_t{K} - 1 : int64_t{K};
    return static_cast<std::size_t>(std::min(q, limit));
}

}  // namespace

AugmentedPatternsResult l2_mine_relaxed_with_quota(const TransactionDataCpp& td,
                                                   const std::vector<int32_t>& y, int32_t n_cls,
                                                   int32_t K, double G,
                                                   const std::vector<int32_t>& relaxed_cols,
                                                   int32_t relaxed_quota, double timeout_s,
                                                   bool plain) {
    const std::size_t q = clipped_quota(K, relaxed_quota);
    RelaxedPools pools;
    // The two pools split K between them.
    pools.ordinary_cap = static_cast<std::size_t>(K) - q;
    pools.relaxed_cap = q;
    AugmentedPatternsResult result;
    // A timeout during the row scan yields an empty result, not the partial pools.
    if (!mine_relaxed_pools(td, y, n_cls, K, G, relaxed_cols, timeout_s, plain, pools))
        return result;
    result.patterns = std::move(pools.ordinary);
    result.relaxed_patterns = std::move(pools.relaxed);
    return result;
}

std::vector<PatternEntry> l2_mine_relaxed_v2(const TransactionDataCpp& td,
                                             const std::vector<int32_t>& y, int32_t n_cls,
                                             int32_t K, double G,
                                             const std::vector<int32_t>& relaxed_cols,
                                             double timeout_s, bool plain) {
    RelaxedPools pools;
    // Each pool may hold K, so up to 2K patterns compete in the merge.
    pools.ordinary_cap = static_cast<std::size_t>(K);
    pools.relaxed_cap = static_cast<std::size_t>(K);
    // A timeout during the row scan returns no patterns.
    if (!mine_relaxed_pools(td, y, n_cls, K, G, relaxed_cols, timeout_s, plain, pools)) return {};
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    merged.insert(merged.end(), std::make_move_iterator(pools.relaxed.begin()),
                  std::make_move_iterator(pools.relaxed.end()));
    // The merged pools compete on gain alone; only the K highest survive.
    sort_by_ig_descending_cut(merged, static_cast<std::size_t>(K));
    return merged;
}

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    double G, const std::vector<int32_t>& relaxed_cols, int32_t relaxed_quota, double timeout_s) {
    // The public entry points always use the engine scan, never the plain one.
    return l2_mine_relaxed_with_quota(td, y, n_cls, K, G, relaxed_cols, relaxed_quota, timeout_s,
                                      /*plain=*/false);
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    double G, const std::vector<int32_t>& relaxed_cols, double timeout_s) {
    return l2_mine_relaxed_v2(td, y, n_cls, K, G, relaxed_cols, timeout_s, /*plain=*/false);
}

}  // namespace dalmek
