/*
 * Mines the K itemsets of highest utility that also pass an information-gain gate, serially on the
 * calling thread. mine() ranks the candidate items and scans every row once, building one utility
 * list per candidate and, when enabled, a pair-TWU (EUCS) table and leaf statistics for runs of
 * consecutive ranks; it then scores each list's gain against all rows. raise_threshold() may lift
 * the utility threshold from the leaves before explore() walks the prefix tree depth first,
 * joining lists through extensions_of() and child_ul() and passing results to save(). The
 * threshold, both heaps, the all-row label counts and the scratch counts are shared members:
 * mine() clears the heaps and the gain threshold but keeps the utility threshold the caller set.
 */
#include "plain_recursive_miner.h"
#include "plain_leaf_guard.h"

#include "mining/shared/candidate_order.h"
#include "mining/shared/class_count.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/numeric_order.h"
#include "core/bounded_heap.h"
#include "mining/shared/eucs_switches.h"
#include "mining/shared/table_guard.h"

namespace dalmek::plain {

namespace {

// Stands in for "no length cap" when L is below 1; depth never reaches it for realistic itemsets.
constexpr int32_t kUnlimitedLength = 99;

// One candidate occurrence in a row: its rank orders the row, its item id drives the column and
// duplicate checks, and its utility feeds both the list and the row's total.
struct RowItem {
    int32_t rank;
    int32_t item;
    double utility;
};

// The gain helpers as the plain search used them, so that the reference
// keeps its own arithmetic and speed whatever the shared helpers become.
double plain_entropy(const std::vector<int32_t>& counts, int64_t n) {
    // Uses the natural log; an empty or negative count gives 0 rather than dividing by zero.
    // Example: counts {2, 2}, n = 4 gives -2·0.5·ln 0.5 = ln 2 ≈ 0.693. The final max clamps tiny
    // negative rounding to 0.
    if (n < 1) return 0.0;
    const double inv = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (int32_t c : counts) {
        if (c <= 0) continue;
        const double p = static_cast<double>(c) * inv;
        h -= p * std::log(p);
    }
    return std::max(0.0, h);
}

void plain_count_rows(const std::vector<int32_t>& rows, const std::vector<int32_t>& y,
                      std::vector<int32_t>& counts) {
    // Adds to counts without clearing them, so the caller must zero or preset the vector. Rows
    // outside y and labels outside the count range are skipped, but they still count in the n the
    // caller passes.
    const std::size_t n_cls = counts.size();
    for (int32_t r : rows) {
        if (r < 0 || static_cast<std::size_t>(r) >= y.size()) continue;
        const int32_t label = y[static_cast<std::size_t>(r)];
        if (label >= 0 && static_cast<std::size_t>(label) < n_cls) ++counts[label];
    }
}

double plain_gain_from_parts(double h_parent, int64_t n_parent, double h_child, int64_t n_child,
                             double h_rest, int64_t n_rest) {
    // Parent entropy minus the size-weighted entropies of the child rows and the remaining rows.
    // Example: parent {2, 2} (ln 2), child {2, 0} and rest {0, 2} (both 0) give a gain of ln 2.
    const double n = static_cast<double>(n_parent);
    return h_parent - ((static_cast<double>(n_child) / n) * h_child +
                       (static_cast<double>(n_rest) / n) * h_rest);
}

ReferenceCounts plain_reference_counts(const std::vector<int32_t>* tids,
                                       const std::vector<int32_t>& y, int32_t n_cls) {
    ReferenceCounts ref;
    // A non-positive class count yields an empty count vector, so every entropy is 0.
    ref.counts.assign(n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0, 0);
    if (tids != nullptr) {
        plain_count_rows(*tids, y, ref.counts);
        // n is the number of rows listed, including rows whose label was skipped in counting.
        ref.n = static_cast<int64_t>(tids->size());
    } else {
        for (int32_t label : y)
            if (label >= 0 && static_cast<std::size_t>(label) < ref.counts.size())
                ++ref.counts[label];
        ref.n = static_cast<int64_t>(y.size());
    }
    ref.entropy = plain_entropy(ref.counts, ref.n);
    return ref;
}

double plain_gain_against(const ReferenceCounts& ref, const std::vector<int32_t>& tids,
                          const std::vector<int32_t>& y, std::vector<int32_t>& scratch) {
    // An empty child, or a child that covers every reference row (no rest to compare with),
    // carries no split. The second case yields NaN, which the gates in this file read through `<=
    // G`, so it passes them.
    if (tids.empty() || ref.n == 0) return 0.0;
    const int64_t n_child = static_cast<int64_t>(tids.size());
    const int64_t n_rest = ref.n - n_child;
    if (n_rest == 0) return std::numeric_limits<double>::quiet_NaN();
    scratch.assign(ref.counts.size(), 0);
    plain_count_rows(tids, y, scratch);
    const double h_child = plain_entropy(scratch, n_child);
    double h_rest = 0.0;
    // A child larger than the reference leaves n_rest negative; h_rest then stays 0.
    if (n_rest > 0) {
        // The scratch buffer is reused in place: it switches from child counts to the counts of
        // the rest.
        for (std::size_t c = 0; c < scratch.size(); ++c) scratch[c] = ref.counts[c] - scratch[c];
        h_rest = plain_entropy(scratch, n_rest);
    }
    return plain_gain_from_parts(ref.entropy, ref.n, h_child, n_child, h_rest, n_rest);
}

double plain_gain_from_counts(const std::vector<int32_t>& child_counts, int64_t n_child,
                              const std::vector<int32_t>& parent_counts, int64_t n_parent) {
    // Inconsistent sizes give 0; a child equal to its parent gives NaN, which fails the `> G`
    // tests in raise_threshold.
    if (n_parent < n_child || n_child < 1 || n_parent < 1) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    const int64_t n_rest = n_parent - n_child;
    std::vector<int32_t> rest(parent_counts.size());
    for (std::size_t c = 0; c < parent_counts.size(); ++c)
        rest[c] = parent_counts[c] - (c < child_counts.size() ? child_counts[c] : 0);
    return plain_gain_from_parts(plain_entropy(parent_counts, n_parent), n_parent,
                                 plain_entropy(child_counts, n_child), n_child,
                                 plain_entropy(rest, n_rest), n_rest);
}

// FNV-1a 64 over the row indices, each as 4 bytes least significant first.
uint64_t hash_tids(const std::vector<int32_t>& tids) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int32_t tid : tids) {
        uint32_t v = static_cast<uint32_t>(tid);
        for (int b = 0; b < 4; ++b) {
            h ^= v & 0xFFu;
            h *= 0x100000001b3ULL;
            v >>= 8;
        }
    }
    return h;
}

// The K largest values offered that are not below a fixed threshold. NaN
// sorts as the smallest value, so it is the first to be dropped. K comes from
// the caller, so each growth of the heap array is weighed first.
class LowerBounds {
public:
    LowerBounds(std::size_t K, double threshold) : K_(K), threshold_(threshold) {}
    void offer(double v) {
        // Written as `threshold_ > v` so that a NaN offer is not rejected here.
        if (threshold_ > v) return;
        // Only a full array can reallocate, so the size check runs once per doubling.
        if (values_.size() == values_.capacity())
            ensure_table_fits(std::max<uint64_t>(2 * values_.size(), 1), sizeof(double),
                              "mining threshold bounds (K=" + std::to_string(K_) + ")");
        values_.push_back(v);
        std::push_heap(values_.begin(), values_.end(), NanFirstGreater{});
        // With the greater-than comparator the heap root is the smallest kept value, so popping
        // drops the current minimum and keeps the K largest.
        if (values_.size() > K_) {
            std::pop_heap(values_.begin(), values_.end(), NanFirstGreater{});
            values_.pop_back();
        }
    }
    // The K-th largest offer when K were offered and it lies above the threshold.
    bool raised(double& out) const {
        // Fewer than K offers, or a K-th largest not strictly above the threshold (including NaN),
        // leaves the threshold untouched.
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

PlainTHUIsl::PlainTHUIsl(int32_t K_in, int32_t L_in, double G_in) : K(K_in), L(L_in), G(G_in) {}

void PlainTHUIsl::check_deadline() {
    // One counter shared by the row scan and the search, so both advance the same deadline rhythm.
    if (ticker_.tick()) dalmek::throw_mining_timeout();
}

bool PlainTHUIsl::column_usable(int32_t item) const {
    // Without an item-to-column table, or for ids outside it, no item has a usable column.
    return item_col != nullptr && item >= 1 &&
           static_cast<std::size_t>(item) - 1 < item_col->size();
}

bool PlainTHUIsl::is_relaxed(int32_t item) const {
    // Ids outside relaxed_ (including 0 and negatives) count as not relaxed.
    return item >= 1 && static_cast<std::size_t>(item) < relaxed_.size() && relaxed_[item] != 0;
}

bool PlainTHUIsl::same_feature(int32_t a, int32_t b) const {
    // Two items conflict only when both columns are known and equal; without item_col nothing
    // conflicts.
    return column_usable(a) && column_usable(b) && (*item_col)[a - 1] == (*item_col)[b - 1];
}

bool PlainTHUIsl::candidate_conflicts_with_prefix(const std::vector<int32_t>& prefix, int32_t last,
                                             int32_t cand) const {
    // The candidate is tested against the list's own item and every prefix item, so an itemset
    // never holds two items of one column.
    if (same_feature(last, cand)) return true;
    for (int32_t p : prefix)
        if (same_feature(p, cand)) return true;
    return false;
}

bool PlainTHUIsl::eucs_allows(int32_t a, int32_t b) const {
    // Items without a rank, and a pair of one rank, are refused. Such pairs are then skipped by
    // extensions_of whenever the table is on.
    if (a < 1 || b < 1) return false;
    const auto ia = static_cast<std::size_t>(a);
    const auto ib = static_cast<std::size_t>(b);
    if (ia >= eucs_index.size() || ib >= eucs_index.size()) return false;
    const int32_t ra = eucs_index[ia];
    const int32_t rb = eucs_index[ib];
    if (ra < 0 || rb < 0 || ra == rb) return false;
    const uint64_t cell = eucs_cell_index(static_cast<uint64_t>(eucs_n),
                                          static_cast<uint64_t>(std::min(ra, rb)),
                                          static_cast<uint64_t>(std::max(ra, rb)));
    // Cells use the triangular index of (lower rank, higher rank). A pair passes unless its
    // accumulated TWU is below the threshold, so a NaN cell passes.
    return cell < eucs.size() && !(eucs[cell] < threshold);
}

void PlainTHUIsl::mine(const std::vector<std::vector<int32_t>>& transactions,
                  const std::vector<double>& item_twu, const std::vector<int32_t>& labels,
                  int32_t n_cls, const std::vector<int32_t>& item_col_in,
                  const std::vector<double>& item_iu_in,
                  const std::vector<std::vector<double>>& transaction_utils) {
    const std::size_t n_items = item_twu.size();
    // The column and per-item utility tables are used only when they cover every item; otherwise
    // they are ignored entirely.
    item_col = item_col_in.size() >= n_items ? &item_col_in : nullptr;
    item_iu = item_iu_in.size() >= n_items ? &item_iu_in : nullptr;
    // Per-row, per-position utilities take priority over per-item utilities in the scan below.
    row_utils = transaction_utils.empty() ? nullptr : &transaction_utils;

    heap.clear();
    ig_heap.clear();
    ig_threshold = -std::numeric_limits<double>::infinity();
    maxlen_ = L >= 1 ? L : kUnlimitedLength;
    // Labels are replaced by their ranked form; y and n_classes_ below refer to that form.
    const RankedLabels ranked = rank_class_labels(labels, n_cls);
    const std::vector<int32_t>& y = ranked.labels;
    n_classes_ = ranked.n_cls;

    // relaxed_, rank, eucs_index, and order at most.
    guard_item_tables(n_items, sizeof(char) + 3 * sizeof(int32_t));
    relaxed_.assign(n_items + 1, 0);
    // Relaxed columns only take effect with an item-to-column table; items of a listed column get
    // relaxed_[x] = 1.
    if (!relaxed_cols.empty() && item_col != nullptr) {
        const std::unordered_set<int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
        for (std::size_t x = 1; x <= n_items; ++x)
            relaxed_[x] = cols.count((*item_col)[x - 1]) != 0;
    }

    // Candidates in candidate order; a NaN TWU is reachable only through a
    // relaxed column.
    std::vector<int32_t> order;
    for (std::size_t x = 1; x <= n_items; ++x)
        if (threshold <= item_twu[x - 1] || relaxed_[x]) order.push_back(static_cast<int32_t>(x));
    sort_candidate_order(order, item_twu);
    const std::size_t H = order.size();
    guard_candidate_tables(H,
                           sizeof(PlainUL) + sizeof(const PlainUL*) + sizeof(LeafMaps::value_type));
    // rank maps item id to candidate position (-1 for non-candidates), and lists[r] is the list of
    // order[r].
    std::vector<int32_t> rank(n_items + 1, -1);
    std::vector<PlainUL> lists;
    lists.reserve(H);
    for (std::size_t r = 0; r < H; ++r) {
        rank[order[r]] = static_cast<int32_t>(r);
        lists.emplace_back(order[r]);
    }

    // Leaves feed only the threshold raising of L = -1, 2 and 3; for L = 2
    // and 3 no run longer than L is ever read.
    const bool use_leaves = H > 0 && (L == -1 || L == 2 || L == 3);
    // L = -1 leaves run length bounded only by the number of candidates.
    const std::size_t leaf_limit = L == -1 ? H : static_cast<std::size_t>(L);
    std::pmr::monotonic_buffer_resource leaf_arena;  // outlives the maps
    LeafMaps leaves;
    if (use_leaves) {
        leaves.reserve(H);
        for (std::size_t e = 0; e < H; ++e) leaves.emplace_back(&leaf_arena);
    }

    eucs_on = false;
    eucs_n = static_cast<int32_t>(H);
    eucs_index.assign(n_items + 1, -1);
    eucs.clear();
    // L = 1 never forms pairs, so the pair table would go unread. eucs_index becomes rank, so
    // eucs_allows looks items up by candidate position.
    if (L != 1 && eucs_enabled_for(transactions, rank, static_cast<int64_t>(H), false)) {
        eucs_index = rank;
        // One cell per unordered pair of ranks: H·(H−1)/2 cells, e.g. 6 for H = 4.
        guard_eucs_table(H * (H - 1) / 2, sizeof(double));
        eucs.assign(static_cast<std::size_t>(H * (H - 1) / 2), 0.0);
        eucs_on = true;
    }

    // Dense rows make O(length^2) EUCS and leaf updates, so the deadline is
    // tested inside them too, on a counter of its own that leaves the rhythm
    // of the row and search tests unchanged.
    DeadlineTicker row_work_ticker(deadline);
    auto check_row_work_deadline = [&] {
        if (row_work_ticker.tick()) dalmek::throw_mining_timeout();
    };
    // Class counts per leaf are kept only for L = 2 and 3, where the threshold raising scores leaf
    // gains; L = -1 uses utilities alone.
    const uint64_t counts_bytes = L == -1 ? 0 : uint64_t{sizeof(int32_t)} * n_classes_;
    // A node and its bucket, plus what rehashing and the arena's geometric
    // growth leave unused (at most half as much again).
    constexpr uint64_t kLeafBytes = (sizeof(LeafMap::value_type) + 3 * sizeof(void*)) * 3 / 2;
    LeafTableGuard leaf_guard(kLeafBytes + counts_bytes);
    std::vector<RowItem> row;
    for (std::size_t r = 0; r < transactions.size(); ++r) {
        check_deadline();
        const auto& tx = transactions[r];
        // A row holding only -1 is a placeholder and contributes nothing, but it keeps its row
        // index.
        if (tx.size() == 1 && tx[0] == -1) continue;
        row.clear();
        double tu = 0.0;
        for (std::size_t p = 0; p < tx.size(); ++p) {
            const int32_t x = tx[p];
            if (x < 1 || static_cast<std::size_t>(x) > n_items || rank[x] < 0) continue;
            double u = 0.0;
            // A utility falls back to the item's utility, then to 0, when the per-row entry is
            // missing.
            if (row_utils != nullptr && r < row_utils->size() && p < (*row_utils)[r].size())
                u = (*row_utils)[r][p];
            else if (item_iu != nullptr)
                u = (*item_iu)[x - 1];
            row.push_back(RowItem{rank[x], x, u});
            tu += u;
        }
        if (row.empty()) continue;
        // Stable, so a repeated item keeps its positions' order. Its equal ranks later stop leaf
        // runs and are skipped in the pair table.
        std::stable_sort(row.begin(), row.end(),
                         [](const RowItem& a, const RowItem& b) { return a.rank < b.rank; });
        const int32_t label = r < y.size() ? y[r] : -1;
        const bool label_valid = label >= 0 && label < n_classes_;
        double suffix = 0.0;
        // Walking from the highest rank down lets suffix hold the utility of all later-ranked
        // items, the list's remaining utility. Example: ranks 0, 1, 2 with utilities 5, 3, 2 add
        // (2, ru 0), (3, ru 2), (5, ru 5).
        for (std::size_t k = row.size(); k-- > 0;) {
            const RowItem& cur = row[k];
            lists[cur.rank].add(static_cast<int32_t>(r), cur.utility, suffix);
            if (eucs_on) {
                for (std::size_t j = k + 1; j < row.size(); ++j) {
                    check_row_work_deadline();
                    if (row[j].item == cur.item || same_feature(cur.item, row[j].item)) continue;
                    const uint64_t lo = static_cast<uint64_t>(std::min(cur.rank, row[j].rank));
                    const uint64_t hi = static_cast<uint64_t>(std::max(cur.rank, row[j].rank));
                    // Each pair cell gains the whole row's utility, so a cell ends as the pair's
                    // TWU over the rows holding both.
                    eucs[eucs_cell_index(H, lo, hi)] += tu;
                }
            }
            if (use_leaves) {
                double run_utility = cur.utility;
                for (std::size_t j = k; j-- > 0;) {
                    // A run grows downward only while ranks stay consecutive and its length fits
                    // leaf_limit. Example: ranks 3, 4, 5 with cur at 5 create leaves (4, 5) with
                    // u4 + u5 and (3, 5) with u3 + u4 + u5.
                    if (row[j].rank != row[j + 1].rank - 1 || k - j + 1 > leaf_limit) break;
                    check_row_work_deadline();
                    run_utility += row[j].utility;
                    // The guard is weighed before try_emplace, which may create a leaf, and is
                    // told only of leaves actually created.
                    leaf_guard.before_insert();
                    const auto [at, inserted] = leaves[cur.rank].try_emplace(row[j].rank);
                    if (inserted) leaf_guard.created();
                    LeafInfo& leaf = at->second;
                    leaf.utility += run_utility;
                    ++leaf.support;
                    if (label_valid && L != -1) {
                        if (leaf.counts.empty()) leaf.counts.assign(n_classes_, 0);
                        ++leaf.counts[label];
                    }
                }
            }
            suffix += cur.utility;
        }
    }

    all_rows_ = plain_reference_counts(nullptr, y, n_classes_);
    for (PlainUL& list : lists) {
        list.seal();
        // Single items are scored against all rows, the reference explore uses at depth 0.
        list.ig = plain_gain_against(all_rows_, list.tids, y, count_scratch_);
        // Swapping with an empty vector releases the element storage; the search reads only the
        // row arrays and totals.
        std::vector<El>().swap(list.elems);
    }

    if (use_leaves) raise_threshold(lists, order, leaves, y);

    std::vector<const PlainUL*> roots;
    roots.reserve(H);
    for (const PlainUL& list : lists) roots.push_back(&list);
    // Depth 0 with no parent list: children of a root are scored against all rows.
    explore({}, roots, y, 0, nullptr);
}

// Offers lower bounds of utilities of itemsets known from the leaves and
// raises the threshold to the K-th largest, so the search starts higher.
void PlainTHUIsl::raise_threshold(const std::vector<PlainUL>& lists,
                                  const std::vector<int32_t>& order, const LeafMaps& leaves,
                                  const std::vector<int32_t>& y) {
    // A negative K is treated as 0.
    LowerBounds bounds(static_cast<std::size_t>(std::max(K, 0)), threshold);
    // Dense rows make O(length^3) offers per leaf, so the deadline is tested
    // at every offer and every leaf, on a counter of its own that leaves the
    // rhythm of the scan and search tests unchanged.
    DeadlineTicker step_ticker(deadline);
    auto check_step_deadline = [&] {
        if (step_ticker.tick()) dalmek::throw_mining_timeout();
    };
    auto offer = [&](double v) {
        check_step_deadline();
        bounds.offer(v);
    };
    if (L == -1) {
        for (std::size_t e = 0; e < leaves.size(); ++e) {
            for (const auto& [s0, leaf] : leaves[e]) {
                const double U = leaf.utility;
                offer(U);
                const auto s = static_cast<std::size_t>(s0);
                // A NaN or sub-threshold run offers only itself. Runs of four or more ranks also
                // offer lower bounds for subsets missing up to three interior ranks; each iutil is
                // the item's utility over all its rows, at least its share in the run's rows.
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
        // Each single item's utility is a proven utility and is offered as well.
        for (const PlainUL& list : lists) offer(list.iutil);
    } else {
        std::unordered_map<int32_t, ReferenceCounts> rank_counts;
        std::unordered_map<uint64_t, double> prefix_gain;
        auto run_gain = [&](int32_t s, int32_t t) {
            // Packs the start rank into the high 32 bits and the end rank into the low 32, so each
            // (s, t) pair caches one gain.
            const uint64_t key = (static_cast<uint64_t>(s) << 32) | static_cast<uint32_t>(t);
            auto cached = prefix_gain.find(key);
            if (cached != prefix_gain.end()) return cached->second;
            double gain = 0.0;
            // A prefix run the scan never recorded scores 0.
            auto leaf = leaves[t].find(s);
            if (leaf != leaves[t].end()) {
                const ReferenceCounts* ref = &all_rows_;
                // A pair is scored against all rows and a longer run against its first item's
                // rows, as explore scores children below a one-item prefix.
                if (t != s + 1) {
                    auto it = rank_counts.find(s);
                    if (it == rank_counts.end())
                        it = rank_counts.emplace(s, plain_reference_counts(&lists[s].tids, y, n_classes_))
                                 .first;
                    ref = &it->second;
                }
                gain = plain_gain_from_counts(
                    leaf->second.counts, leaf->second.support, ref->counts, ref->n);
            }
            prefix_gain.emplace(key, gain);
            return gain;
        };
        for (std::size_t e = 0; e < leaves.size(); ++e) {
            for (const auto& [s, leaf] : leaves[e]) {
                check_step_deadline();
                const auto first = static_cast<std::size_t>(s);
                const std::size_t length = e - first + 1;
                // Only runs of two up to L items are offered; single items and longer runs are
                // skipped.
                if (length < 2 || length > static_cast<std::size_t>(L)) continue;
                bool ok = true;
                for (std::size_t a = first; ok && a <= e; ++a)
                    for (std::size_t b = a + 1; ok && b <= e; ++b)
                        ok = !same_feature(order[a], order[b]);
                // Runs sharing a column, or starting at a relaxed item, are not offered, since
                // explore never saves such an itemset to the utility heap.
                if (!ok || is_relaxed(order[first])) continue;
                for (std::size_t a = first; ok && a <= e; ++a) ok = lists[a].ig > G;
                // Every prefix run (s..t) must pass the gain gate, mirroring the gates each join
                // step applies in the search.
                for (std::size_t t = first + 1; ok && t <= e; ++t)
                    ok = run_gain(s, static_cast<int32_t>(t)) > G;
                if (ok) bounds.offer(leaf.utility);
            }
        }
    }
    double raised = 0.0;
    // The threshold only rises, and only when K runs were kept above it.
    if (bounds.raised(raised)) threshold = raised;
}

void PlainTHUIsl::explore(const std::vector<int32_t>& prefix,
                          const std::vector<const PlainUL*>& lists, const std::vector<int32_t>& y,
                          int32_t depth, const PlainUL* parent) {
    const std::size_t n = lists.size();
    std::vector<int32_t> items = prefix;
    // A slot for the current list's item, overwritten in both loops below.
    items.push_back(0);
    for (std::size_t i = n; i-- > 0;) {
        check_deadline();
        const PlainUL& X = *lists[i];
        items.back() = X.item;
        // An itemset led by a relaxed item needs only positive utility; save() routes it to the
        // gain heap.
        if (is_relaxed(items.front())) {
            if (X.iutil > 0.0) save(items, X);
        } else if (X.iutil > 0.0 && X.iutil >= threshold && X.ig > G) {
            save(items, X);
        }
    }
    // Extensions stop at the length cap, and a single list has nothing to join with.
    if (depth + 1 >= maxlen_ || n < 2) return;

    const bool prefix_relaxed = !prefix.empty() && is_relaxed(prefix.front());
    // Below the root, children are scored against the rows of the prefix list X they extend.
    const ReferenceCounts reference =
        parent != nullptr ? plain_reference_counts(&parent->tids, y, n_classes_) : ReferenceCounts{};
    const ReferenceCounts& ref = parent != nullptr ? reference : all_rows_;
    // Starts at n − 2, since the last list has no later list to join.
    for (std::size_t i = n - 1; i-- > 0;) {
        check_deadline();
        const PlainUL& X = *lists[i];
        // Relaxation is decided by the first item alone, so it is checked only at the root level.
        const bool x_relaxed = depth == 0 && is_relaxed(X.item);
        if (x_relaxed) {
            if (!(X.iutil > 0.0)) continue;
        } else {
            if (X.ig <= G) continue;  // a NaN gain passes
            if (!(X.iutil > 0.0)) continue;
            // iutil + rutil bounds the utility of every extension; unless relaxed, a list below
            // the threshold is not expanded.
            if (!prefix_relaxed && threshold > X.iutil + X.rutil) continue;
        }
        std::vector<PlainUL> kept =
            extensions_of(prefix, lists, i, x_relaxed || prefix_relaxed, ref, y, parent);
        if (kept.empty()) continue;
        std::vector<const PlainUL*> next;
        next.reserve(kept.size());
        for (const PlainUL& child : kept) next.push_back(&child);
        items.back() = X.item;
        // items now holds prefix plus X.item, and X becomes the parent whose rows and utilities
        // the grandchildren join against.
        explore(items, next, y, depth + 1, &X);
    }
}

// The joined lists of lists[i] with every later list that passes the column,
// gain and EUCS gates, keeping only the first child of each row set.
std::vector<PlainUL> PlainTHUIsl::extensions_of(const std::vector<int32_t>& prefix,
                                                const std::vector<const PlainUL*>& lists,
                                                std::size_t i, bool relaxed,
                                                const ReferenceCounts& reference,
                                                const std::vector<int32_t>& y,
                                                const PlainUL* parent) {
    const PlainUL& X = *lists[i];
    std::vector<PlainUL> kept;
    // Buckets of indices into kept, by hash of the child's row set; indices stay valid while kept
    // grows.
    std::unordered_map<uint64_t, std::vector<std::size_t>> by_hash;
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
        check_deadline();
        const PlainUL& Y = *lists[j];
        if (candidate_conflicts_with_prefix(prefix, X.item, Y.item)) continue;
        if (Y.ig <= G) continue;  // a NaN gain passes
        // The pair-TWU gate applies only to non-relaxed branches when the table was built.
        if (!relaxed && eucs_on && !eucs_allows(X.item, Y.item)) continue;
        // An empty child means no shared row or an early abandon by the utility bound.
        PlainUL child = child_ul(parent, X, Y, !relaxed);
        if (child.tids.empty()) continue;
        child.ig = plain_gain_against(reference, child.tids, y, count_scratch_);
        if (child.ig <= G) continue;  // a NaN gain is kept
        // A hash match is confirmed by comparing whole row lists, so only children with truly
        // identical rows are dropped, and the first one kept wins.
        auto& same_hash = by_hash[hash_tids(child.tids)];
        const bool duplicate = std::any_of(same_hash.begin(), same_hash.end(), [&](std::size_t k) {
            return kept[k].tids == child.tids;
        });
        if (duplicate) continue;
        same_hash.push_back(kept.size());
        std::vector<El>().swap(child.elems);
        kept.push_back(std::move(child));
    }
    return kept;
}

PlainUL PlainTHUIsl::child_ul(const PlainUL* parent, const PlainUL& X, const PlainUL& Y,
                              bool prune) const {
    // An empty input makes an empty child, which the caller discards.
    if (X.tids.empty() || Y.tids.empty()) return PlainUL(Y.item);
    // Starts from X's upper bound and subtracts each X row missing from Y.
    double bound = X.iutil + X.rutil;
    std::vector<int32_t> tids;
    std::vector<double> iu;
    std::vector<double> ru;
    const std::size_t nx = X.tids.size();
    const std::size_t ny = Y.tids.size();
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t p = 0;
    while (a < nx) {
        const int32_t t = X.tids[a];
        // Rows of X absent from Y lose X's utility and remaining utility there. Once the bound
        // falls below the threshold, no extension can reach it and the join stops.
        if (b >= ny || t < Y.tids[b]) {
            if (prune) {
                bound -= X.iu[a] + X.ru[a];
                if (threshold > bound) return PlainUL(Y.item);
            }
            ++a;
        } else if (Y.tids[b] < t) {
            ++b;
        } else {
            double pu = 0.0;
            bool in_parent = true;
            if (parent != nullptr) {
                const auto& pt = parent->tids;
                while (p < pt.size() && pt[p] < t) ++p;
                in_parent = p < pt.size() && pt[p] == t;
                if (in_parent) pu = parent->iu[p];
            }
            if (in_parent) {
                tids.push_back(t);
                // X and Y both include the prefix's utility in this row, so it is subtracted once.
                // At depth 0 there is no parent and the sum is the pair's utility.
                iu.push_back(X.iu[a] + Y.iu[b] - pu);
                // Y ranks after X, so Y's remaining utility is the child's.
                ru.push_back(Y.ru[b]);
            }
            ++a;
            ++b;
        }
    }
    PlainUL child(Y.item);
    // An empty join yields a list with only its item set.
    if (!tids.empty()) child.seal_from_arrays(std::move(tids), std::move(iu), std::move(ru));
    return child;
}

namespace {

// Offers to a bounded heap of capacity K, building the entry only when the
// heap will take it.
template <typename Key>
void offer_pattern(std::vector<PatternEntry>& heap, double& threshold, int32_t K, double key_value,
                   const std::vector<int32_t>& items, const PlainUL& list, Key key) {
    if (K < 1) return;
    const auto capacity = static_cast<std::size_t>(K);
    // A full heap refuses any key not strictly above its threshold before a PatternEntry, with its
    // copy of the items, is built.
    if (heap.size() >= capacity && !(key_value > threshold)) return;
    // The threshold is passed by reference, the same member that gates saving and pruning.
    bounded_heap_offer(heap, threshold, capacity, PatternEntry{list.iutil, items, list.ig}, key);
}

}  // namespace

void PlainTHUIsl::save(const std::vector<int32_t>& prefix_items, const PlainUL& list) {
    // Itemsets led by a relaxed item compete by gain in their own heap with their own threshold;
    // all others compete by utility.
    if (!prefix_items.empty() && is_relaxed(prefix_items.front())) {
        save_by_ig(prefix_items, list);
        return;
    }
    offer_pattern(heap, threshold, K, list.iutil, prefix_items, list, UtilityKey{});
}

void PlainTHUIsl::save_by_ig(const std::vector<int32_t>& prefix_items, const PlainUL& list) {
    offer_pattern(ig_heap, ig_threshold, K, list.ig, prefix_items, list, IgKey{});
}

}  // namespace dalmek::plain
