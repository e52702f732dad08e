#include "mining/recursive/thuisl.h"

#include "mining/shared/candidate_order.h"
#include "mining/shared/class_count.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <omp.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/numeric_order.h"
#include "core/bounded_heap.h"
#include "mining/shared/eucs_switches.h"
#include "mining/shared/table_guard.h"

namespace dalmek {

namespace {

constexpr int32_t kUnlimitedLength = 99;

// A row repeated within a list (a transaction listing an item twice) pairs
// rows by position in the merge join, which the row projection does not.
bool strictly_ascending(const std::vector<int32_t>& tids) {
    for (std::size_t k = 1; k < tids.size(); ++k)
        if (!(tids[k - 1] < tids[k])) return false;
    return true;
}

// Whether every entry of the list carries the same utility, bit for bit.
bool uniform_utility(const std::vector<double>& iu) {
    for (std::size_t k = 1; k < iu.size(); ++k)
        if (std::memcmp(&iu[k], &iu[0], sizeof(double)) != 0) return false;
    return true;
}

// Lists of this many entries in all make a call large enough to hand back
// what it freed (a few milliseconds) before it returns: on one thread too,
// where the search's children, freed between long-lived lists, leave the
// main arena in pieces glibc does not trim.
constexpr uint64_t kReleasedEntries = uint64_t{1} << 20;

// Ends a call to mine(), normally or by an exception, once its other locals
// are freed: `release` drops what the call left in members, then, for a
// large call or one an exception ends (a timeout, which callers take as a
// normal return, among them), the memory freed in every thread's malloc
// arena is handed back to the system: glibc would keep its pages resident.
template <class Release>
class CallEnd {
public:
    explicit CallEnd(Release release) : release_(std::move(release)) {}
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;
    ~CallEnd() {
        release_();
#ifdef __GLIBC__
        if (large || std::uncaught_exceptions() > exceptions_) malloc_trim(0);
#endif
    }
    bool large = false;

private:
    Release release_;
    const int exceptions_ = std::uncaught_exceptions();
};

// The K largest values offered that are not below a fixed threshold. NaN
// sorts as the smallest value, so it is the first to be dropped. K comes from
// the caller, so each growth of the heap array is weighed first.
class LowerBounds {
public:
    LowerBounds(std::size_t K, double threshold) : K_(K), threshold_(threshold) {}
    void offer(double v) {
        if (threshold_ > v) return;
        if (values_.size() == values_.capacity())
            ensure_table_fits(std::max<uint64_t>(2 * values_.size(), 1), sizeof(double),
                              "mining threshold bounds (K=" + std::to_string(K_) + ")");
        values_.push_back(v);
        std::push_heap(values_.begin(), values_.end(), NanFirstGreater{});
        if (values_.size() > K_) {
            std::pop_heap(values_.begin(), values_.end(), NanFirstGreater{});
            values_.pop_back();
        }
    }
    // The K-th largest offer when K were offered and it lies above the threshold.
    bool raised(double& out) const {
        if (values_.size() != K_ || !(values_.front() > threshold_)) return false;
        out = values_.front();
        return true;
    }

private:
    struct NanFirstGreater {
        bool operator()(double a, double b) const { return greater_nan_last(a, b); }
    };
    std::size_t K_;
    double threshold_;
    std::vector<double> values_;  // min-heap: the smallest kept value at the front
};

}  // namespace

THUIsl::THUIsl(int32_t K_in, int32_t L_in, double G_in) : K(K_in), L(L_in), G(G_in) {}

void THUIsl::throw_timeout() { throw_mining_timeout(); }

bool THUIsl::column_usable(int32_t item) const {
    return item_col != nullptr && item >= 1 &&
           static_cast<std::size_t>(item) - 1 < item_col->size();
}

bool THUIsl::is_relaxed(int32_t item) const {
    return item >= 1 && static_cast<std::size_t>(item) < relaxed_.size() && relaxed_[item] != 0;
}

bool THUIsl::same_feature(int32_t a, int32_t b) const {
    return column_usable(a) && column_usable(b) && (*item_col)[a - 1] == (*item_col)[b - 1];
}

void THUIsl::mine(const std::vector<std::vector<int32_t>>& transactions,
                  const std::vector<double>& item_twu, const std::vector<int32_t>& labels,
                  int32_t n_cls, const std::vector<int32_t>& item_col_in,
                  const std::vector<double>& item_iu_in,
                  const std::vector<std::vector<double>>& transaction_utils) {
    // Declared first, so it runs after every other local is freed.
    CallEnd end([this] {
        stop_eucs_rows();
        root_rows_ = LevelRows();
        compact_ = CompactRoots();
    });
    const std::size_t n_items = item_twu.size();
    item_col = item_col_in.size() >= n_items ? &item_col_in : nullptr;
    item_iu = item_iu_in.size() >= n_items ? &item_iu_in : nullptr;
    row_utils = transaction_utils.empty() ? nullptr : &transaction_utils;

    heap.clear();
    ig_heap.clear();
    ig_threshold = -std::numeric_limits<double>::infinity();
    maxlen_ = L >= 1 ? L : kUnlimitedLength;
    const RankedLabels ranked = rank_class_labels(labels, n_cls);
    const std::vector<int32_t>& y = ranked.labels;
    n_classes_ = ranked.n_cls;

    // The loops over item ids and candidates read the deadline every 256
    // steps, on a counter of their own: the scan and the search keep theirs.
    DeadlineTicker setup_ticker(deadline);
    const auto setup_step = [&] {
        if (setup_ticker.tick()) throw_timeout();
    };
    const auto order_step = [&] {
        if (deadline.passed()) throw_timeout();
    };

    // relaxed_, rank, eucs_index, and order with its merge buffer at most.
    guard_item_tables(n_items, sizeof(char) + 4 * sizeof(int32_t));
    relaxed_.assign(n_items + 1, 0);
    if (!relaxed_cols.empty() && item_col != nullptr) {
        const std::unordered_set<int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
        for (std::size_t x = 1; x <= n_items; ++x) {
            setup_step();
            relaxed_[x] = cols.count((*item_col)[x - 1]) != 0;
        }
    }

    // Candidates in candidate order; a NaN TWU is reachable only through a
    // relaxed column.
    std::vector<int32_t> order;
    for (std::size_t x = 1; x <= n_items; ++x) {
        setup_step();
        if (threshold <= item_twu[x - 1] || relaxed_[x]) order.push_back(static_cast<int32_t>(x));
    }
    sort_candidate_order_in_steps(order, item_twu, order_step);
    const std::size_t H = order.size();
    guard_candidate_tables(H, sizeof(UL) + sizeof(const UL*) + sizeof(LeafMaps::value_type));
    std::vector<int32_t> rank(n_items + 1, -1);
    std::vector<UL> lists;
    lists.reserve(H);
    for (std::size_t r = 0; r < H; ++r) {
        setup_step();
        rank[order[r]] = static_cast<int32_t>(r);
        lists.emplace_back(order[r]);
    }

    // Leaves feed only the threshold raising of L = -1, 2 and 3; for L = 2
    // and 3 no run longer than L is ever read.
    const bool use_leaves = H > 0 && (L == -1 || L == 2 || L == 3);
    LeafTables leaves;

    eucs_on = false;
    eucs_n = static_cast<int32_t>(H);
    eucs_index.assign(n_items + 1, -1);
    eucs.clear();
    if (L != 1 && eucs_enabled_for(transactions, rank, static_cast<int64_t>(H), false)) {
        eucs_index = rank;
        guard_eucs_table(H * (H - 1) / 2, sizeof(double));
        eucs_on = true;
    }

    all_rows_ = reference_counts(nullptr, y, n_classes_);
    n_rows_ = transactions.size();
    gain_gate_.reset(std::max(n_rows_, y.size()));
    ensure_table_fits(static_cast<uint64_t>(n_classes_), 2 * sizeof(int32_t),
                      "mining gain scratch (classes=" + std::to_string(n_classes_) + ")");
    scratch_.gain.prepare(n_classes_);
    // Each list's gain, and what the search asks of all lists, as soon as
    // the scan has summed it.
    const GainGate::Reference every_row = gain_gate_.reference(all_rows_);
    std::vector<std::unique_ptr<Scratch>> scan_scratch(
        static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
    std::atomic<bool> projectable{true};
    std::atomic<bool> uniform{true};
    ScanTargets targets;
    targets.finish_list = [&](UL& list, int thread) {
        Scratch* scratch = &scratch_;
        if (thread > 0) {
            std::unique_ptr<Scratch>& own = scan_scratch[static_cast<std::size_t>(thread)];
            if (own == nullptr) {
                own = std::make_unique<Scratch>();
                own->gain.prepare(n_classes_);
            }
            scratch = own.get();
        }
        list.ig = root_gain(*scratch, list, every_row, y);
        if (!strictly_ascending(list.tids)) projectable.store(false, std::memory_order_relaxed);
        if (!uniform_utility(list.iu)) uniform.store(false, std::memory_order_relaxed);
    };
    targets.eucs = eucs_on ? &eucs : nullptr;
    targets.eucs_cells = H * (H - 1) / 2;
    targets.leaves = use_leaves ? &leaves : nullptr;
    targets.leaf_limit = L == -1 ? H : static_cast<std::size_t>(L);
    targets.leaf_counts = L != -1;
    if (maxlen_ > 1 && H > 1) {
        targets.root_rows = &root_rows_;
        targets.compact = &compact_;
    }
    const ScanSources sources{transactions, rank, y, n_classes_, item_iu, row_utils, item_col};
    scan_candidates(sources, targets, lists, deadline, ticker_);
    projectable_ = projectable.load();
    uniform_roots_ = uniform.load();
    uint64_t entries = 0;
    for (const UL& list : lists) entries += list.tids.size();
    end.large = entries >= kReleasedEntries;
    if (maxlen_ > 1 && H > 1 && projectable_) {
        ensure_table_fits(n_rows_, 2 * sizeof(int32_t),
                          "mining row tables (rows=" + std::to_string(n_rows_) + ")");
        scratch_.row_pos.assign(n_rows_, 0);
    }
    // The calling thread's search scratch, which each level sizes by its
    // lists; the team's is weighed where the team is chosen.
    if (maxlen_ > 1 && H > 1)
        ensure_table_fits(H, scratch_bytes_per_list(speculates_first()),
                          "mining search scratch (lists=" + std::to_string(H) + ")");

    if (use_leaves) raise_threshold(lists, order, leaves.maps, y);
    if (probe_ != nullptr) probe_->compact_roots = compact_.active;
    if (compact_.active && eucs_on) start_eucs_rows(lists);
    search_roots(lists, y);
}

// The gain of a root list, which is only ever compared with G unless the
// list may be saved: a relaxed item (saved by gain), or a list at or above
// the threshold now (which only rises). Elsewhere the gain gate's verdict
// stands in, as -infinity or +infinity, where it can decide.
double THUIsl::root_gain(Scratch& scratch, const UL& list, const GainGate::Reference& every_row,
                         const std::vector<int32_t>& y) const {
    if (!is_relaxed(list.item) && !(list.iutil > 0.0 && list.iutil >= threshold)) {
        const GainVerdict verdict = gain_gate_.decide(every_row, list.tids, y, G, scratch.gain);
        if (verdict == GainVerdict::Fails) return -std::numeric_limits<double>::infinity();
        if (verdict == GainVerdict::Passes) return std::numeric_limits<double>::infinity();
    }
    return information_gain_against(all_rows_, list.tids, y, scratch.count_scratch);
}

// Offers lower bounds of utilities of itemsets known from the leaves and
// raises the threshold to the K-th largest, so the search starts higher.
void THUIsl::raise_threshold(const std::vector<UL>& lists, const std::vector<int32_t>& order,
                             const LeafMaps& leaves, const std::vector<int32_t>& y) {
    LowerBounds bounds(static_cast<std::size_t>(std::max(K, 0)), threshold);
    // Dense rows make O(length^3) offers per leaf, so the deadline is tested
    // at every offer and every leaf, on a counter of its own that leaves the
    // rhythm of the scan and search tests unchanged.
    DeadlineTicker step_ticker(deadline);
    auto check_step_deadline = [&] {
        if (step_ticker.tick()) throw_mining_timeout();
    };
    auto offer = [&](double v) {
        check_step_deadline();
        bounds.offer(v);
    };
    if (L == -1) {
        for (std::size_t e = 0; e < leaves.size(); ++e) {
            check_step_deadline();
            for (const auto& [s0, leaf] : leaves[e]) {
                const double U = leaf.utility;
                offer(U);
                const auto s = static_cast<std::size_t>(s0);
                if (!(U >= threshold) || e - s < 3) continue;
                // Both end ranks stay, so every offer names a distinct itemset;
                // rank e - 1 is never removed.
                for (std::size_t i = s + 1; i <= e - 2; ++i) {
                    const double ui = lists[i].iutil;
                    offer(U - ui);
                    for (std::size_t j = i + 1; j <= e - 2; ++j) {
                        const double uj = lists[j].iutil;
                        offer(U - ui - uj);
                        for (std::size_t k = j + 1; k + 3 <= e; ++k)
                            offer(U - ui - uj - lists[k].iutil);
                    }
                }
            }
        }
        for (const UL& list : lists) offer(list.iutil);
    } else {
        std::unordered_map<int32_t, ReferenceCounts> rank_counts;
        std::unordered_map<uint64_t, double> prefix_gain;
        auto run_gain = [&](int32_t s, int32_t t) {
            const uint64_t key = (static_cast<uint64_t>(s) << 32) | static_cast<uint32_t>(t);
            auto cached = prefix_gain.find(key);
            if (cached != prefix_gain.end()) return cached->second;
            double gain = 0.0;
            auto leaf = leaves[t].find(s);
            if (leaf != leaves[t].end()) {
                const ReferenceCounts* ref = &all_rows_;
                if (t != s + 1) {
                    auto it = rank_counts.find(s);
                    if (it == rank_counts.end())
                        it = rank_counts.emplace(s, reference_counts(&lists[s].tids, y, n_classes_))
                                 .first;
                    ref = &it->second;
                }
                gain = information_gain_from_child_parent_counts(
                    leaf->second.counts, leaf->second.support, ref->counts, ref->n);
            }
            prefix_gain.emplace(key, gain);
            return gain;
        };
        for (std::size_t e = 0; e < leaves.size(); ++e) {
            check_step_deadline();
            for (const auto& [s, leaf] : leaves[e]) {
                check_step_deadline();
                const auto first = static_cast<std::size_t>(s);
                const std::size_t length = e - first + 1;
                if (length < 2 || length > static_cast<std::size_t>(L)) continue;
                bool ok = true;
                for (std::size_t a = first; ok && a <= e; ++a)
                    for (std::size_t b = a + 1; ok && b <= e; ++b)
                        ok = !same_feature(order[a], order[b]);
                if (!ok || is_relaxed(order[first])) continue;
                for (std::size_t a = first; ok && a <= e; ++a) ok = lists[a].ig > G;
                for (std::size_t t = first + 1; ok && t <= e; ++t)
                    ok = run_gain(s, static_cast<int32_t>(t)) > G;
                if (ok) bounds.offer(leaf.utility);
            }
        }
    }
    double raised = 0.0;
    if (bounds.raised(raised)) threshold = raised;
}

namespace {

// Offers to a bounded heap of capacity K, building the entry only when the
// heap will take it.
template <typename Key>
void offer_pattern(std::vector<PatternEntry>& heap, double& threshold, int32_t K, double key_value,
                   const std::vector<int32_t>& items, const UL& list, Key key) {
    if (K < 1) return;
    const auto capacity = static_cast<std::size_t>(K);
    if (heap.size() >= capacity && !(key_value > threshold)) return;
    bounded_heap_offer(heap, threshold, capacity, PatternEntry{list.iutil, items, list.ig}, key);
}

}  // namespace

void THUIsl::save(const std::vector<int32_t>& prefix_items, const UL& list) {
    if (!prefix_items.empty() && is_relaxed(prefix_items.front())) {
        save_by_ig(prefix_items, list);
        return;
    }
    offer_pattern(heap, threshold, K, list.iutil, prefix_items, list, UtilityKey{});
}

void THUIsl::save_by_ig(const std::vector<int32_t>& prefix_items, const UL& list) {
    offer_pattern(ig_heap, ig_threshold, K, list.ig, prefix_items, list, IgKey{});
}

void THUIsl::offer_entry(PatternEntry entry, bool by_ig) {
    if (K < 1) return;
    const auto capacity = static_cast<std::size_t>(K);
    if (by_ig) {
        if (ig_heap.size() >= capacity && !(entry.ig > ig_threshold)) return;
        bounded_heap_offer(ig_heap, ig_threshold, capacity, std::move(entry), IgKey{});
    } else {
        if (heap.size() >= capacity && !(entry.utility > threshold)) return;
        bounded_heap_offer(heap, threshold, capacity, std::move(entry), UtilityKey{});
    }
}

}  // namespace dalmek
