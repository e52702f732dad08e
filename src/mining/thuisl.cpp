#include "mining/thuisl.h"

#include "mining/candidate_order.h"
#include "mining/class_count.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/numeric_order.h"
#include "mining/bounded_heap.h"
#include "mining/eucs_switches.h"
#include "mining/table_guard.h"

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

void THUIsl::throw_timeout() { throw std::runtime_error("mining_timeout"); }

// `steps` deadline tests at once, for steps whose work is known to be void.
void THUIsl::check_deadline_steps(std::size_t steps) {
    if (!deadline.active()) return;
    for (std::size_t k = 1; k <= steps; ++k)
        if (ticker_.passed_at(k)) {
            ticker_.advance(k);
            throw_timeout();
        }
    ticker_.advance(steps);
}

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

bool THUIsl::candidate_conflicts_with_prefix(const std::vector<int32_t>& prefix, int32_t last,
                                             int32_t cand) const {
    if (same_feature(last, cand)) return true;
    for (int32_t p : prefix)
        if (same_feature(p, cand)) return true;
    return false;
}

inline bool THUIsl::eucs_allows(int32_t a, int32_t b) const {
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
    return cell < eucs.size() && !(eucs[cell] < threshold);
}

void THUIsl::mine(const std::vector<std::vector<int32_t>>& transactions,
                  const std::vector<double>& item_twu, const std::vector<int32_t>& labels,
                  int32_t n_cls, const std::vector<int32_t>& item_col_in,
                  const std::vector<double>& item_iu_in,
                  const std::vector<std::vector<double>>& transaction_utils) {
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

    // relaxed_, rank, eucs_index, and order at most.
    guard_item_tables(n_items, sizeof(char) + 3 * sizeof(int32_t));
    relaxed_.assign(n_items + 1, 0);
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
    guard_candidate_tables(H, sizeof(UL) + sizeof(const UL*) + sizeof(LeafMaps::value_type));
    std::vector<int32_t> rank(n_items + 1, -1);
    std::vector<UL> lists;
    lists.reserve(H);
    for (std::size_t r = 0; r < H; ++r) {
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

    const ScanSources sources{transactions, rank, y, n_classes_, item_iu, row_utils, item_col};
    ScanTargets targets;
    targets.eucs = eucs_on ? &eucs : nullptr;
    targets.eucs_cells = H * (H - 1) / 2;
    targets.leaves = use_leaves ? &leaves : nullptr;
    targets.leaf_limit = L == -1 ? H : static_cast<std::size_t>(L);
    targets.leaf_counts = L != -1;
    scan_candidates(sources, targets, lists, deadline, ticker_);

    all_rows_ = reference_counts(nullptr, y, n_classes_);
    n_rows_ = transactions.size();
    gain_gate_.reset(std::max(n_rows_, y.size()), n_classes_);
    const GainGate::Reference every_row = gain_gate_.reference(all_rows_);
    projectable_ = true;
    for (UL& list : lists) {
        list.ig = root_gain(list, every_row, y);
        projectable_ = projectable_ && strictly_ascending(list.tids);
    }
    if (maxlen_ > 1 && H > 1) {
        if (projectable_) {
            ensure_table_fits(n_rows_, 2 * sizeof(int32_t),
                              "mining row tables (rows=" + std::to_string(n_rows_) + ")");
            row_pos_.assign(n_rows_, 0);
        }
    }

    if (use_leaves) raise_threshold(lists, order, leaves.maps, y);

    std::vector<const UL*> roots;
    roots.reserve(H);
    for (const UL& list : lists) roots.push_back(&list);
    explore({}, roots, y, 0, nullptr);
}

// The gain of a root list, which is only ever compared with G unless the
// list may be saved: a relaxed item (saved by gain), or a list at or above
// the threshold now (which only rises). Elsewhere the gain gate's verdict
// stands in, as -infinity or +infinity, where it can decide.
double THUIsl::root_gain(const UL& list, const GainGate::Reference& every_row,
                         const std::vector<int32_t>& y) {
    if (!is_relaxed(list.item) && !(list.iutil > 0.0 && list.iutil >= threshold)) {
        const GainVerdict verdict = gain_gate_.decide(every_row, list.tids, y, G);
        if (verdict == GainVerdict::Fails) return -std::numeric_limits<double>::infinity();
        if (verdict == GainVerdict::Passes) return std::numeric_limits<double>::infinity();
    }
    return information_gain_against(all_rows_, list.tids, y, count_scratch_);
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
        if (step_ticker.tick()) throw std::runtime_error("mining_timeout");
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

void THUIsl::explore(const std::vector<int32_t>& prefix, const std::vector<const UL*>& lists,
                     const std::vector<int32_t>& y, int32_t depth, const UL* parent) {
    const std::size_t n = lists.size();
    std::vector<int32_t> items = prefix;
    items.push_back(0);
    for (std::size_t i = n; i-- > 0;) {
        check_deadline();
        const UL& X = *lists[i];
        items.back() = X.item;
        if (is_relaxed(items.front())) {
            if (X.iutil > 0.0) save(items, X);
        } else if (X.iutil > 0.0 && X.iutil >= threshold && X.ig > G) {
            save(items, X);
        }
    }
    if (depth + 1 >= maxlen_ || n < 2) return;

    const bool prefix_relaxed = !prefix.empty() && is_relaxed(prefix.front());
    // The reference counts and the row projection are made when the first
    // list of the level passes its gates.
    bool prepared = false;
    ReferenceCounts reference;
    GainGate::Reference gate_reference;
    LevelRows rows;
    bool projected = false;
    for (std::size_t i = n - 1; i-- > 0;) {
        check_deadline();
        const UL& X = *lists[i];
        const bool x_relaxed = depth == 0 && is_relaxed(X.item);
        if (x_relaxed) {
            if (!(X.iutil > 0.0)) continue;
        } else {
            if (X.ig <= G) continue;  // a NaN gain passes
            if (!(X.iutil > 0.0)) continue;
            if (!prefix_relaxed && threshold > X.iutil + X.rutil) continue;
        }
        if (!prepared) {
            if (parent != nullptr) reference = reference_counts(&parent->tids, y, n_classes_);
            gate_reference = gain_gate_.reference(parent != nullptr ? reference : all_rows_);
            projected = projectable_ && build_level_rows(lists, parent, rows);
            prepared = true;
        }
        const ReferenceCounts& ref = parent != nullptr ? reference : all_rows_;
        std::vector<UL> kept = extensions_of(prefix, lists, i, x_relaxed || prefix_relaxed, ref,
                                             gate_reference, projected ? &rows : nullptr, y,
                                             parent);
        if (kept.empty()) continue;
        std::vector<const UL*> next;
        next.reserve(kept.size());
        for (const UL& child : kept) next.push_back(&child);
        items.back() = X.item;
        explore(items, next, y, depth + 1, &X);
    }
}

// Indexes the level's rows (LevelRows). False when the entries do not fit
// 32-bit indices; the level then joins by merges.
bool THUIsl::build_level_rows(const std::vector<const UL*>& lists, const UL* parent,
                              LevelRows& rows) {
    uint64_t total = 0;
    for (const UL* list : lists) total += list->tids.size();
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    // Small levels are no larger than their lists, which exist already; the
    // guard is consulted only where the index is large.
    if (total >= (uint64_t{1} << 16))
        ensure_table_fits(total, 4 * sizeof(int32_t),
                          "mining level rows (entries=" + std::to_string(total) + ")");
    const std::size_t n_parent_rows = parent != nullptr ? parent->tids.size() : n_rows_;
    if (parent != nullptr)
        for (std::size_t k = 0; k < n_parent_rows; ++k) row_pos_[parent->tids[k]] = static_cast<int32_t>(k);

    rows.list_begin.assign(lists.size() + 1, 0);
    rows.row_of.resize(total);
    rows.row_begin.assign(n_parent_rows + 1, 0);
    std::size_t at = 0;
    for (std::size_t j = 0; j < lists.size(); ++j) {
        for (int32_t t : lists[j]->tids) {
            const int32_t r = parent != nullptr ? row_pos_[t] : t;
            rows.row_of[at++] = r;
            ++rows.row_begin[static_cast<std::size_t>(r) + 1];
        }
        rows.list_begin[j + 1] = static_cast<int64_t>(at);
    }
    for (std::size_t r = 0; r < n_parent_rows; ++r) rows.row_begin[r + 1] += rows.row_begin[r];
    row_cursor_.assign(rows.row_begin.begin(), rows.row_begin.end() - 1);
    rows.entry_list.resize(total);
    rows.entry_pos.resize(total);
    rows.entry_of.resize(total);
    at = 0;
    for (std::size_t j = 0; j < lists.size(); ++j) {
        const std::size_t size = lists[j]->tids.size();
        for (std::size_t a = 0; a < size; ++a, ++at) {
            const int32_t e = row_cursor_[static_cast<std::size_t>(rows.row_of[at])]++;
            rows.entry_list[e] = static_cast<int32_t>(j);
            rows.entry_pos[e] = static_cast<int32_t>(a);
            rows.entry_of[at] = e;
        }
    }
    return true;
}

// The joined lists of lists[i] with every later list that passes the column,
// gain and EUCS gates, keeping only the first child of each row set.
std::vector<UL> THUIsl::extensions_of(const std::vector<int32_t>& prefix,
                                      const std::vector<const UL*>& lists, std::size_t i,
                                      bool relaxed, const ReferenceCounts& reference,
                                      const GainGate::Reference& gate_reference,
                                      const LevelRows* rows, const std::vector<int32_t>& y,
                                      const UL* parent) {
    const UL& X = *lists[i];
    // Every list's item is a candidate, so its column is usable whenever
    // item_col is: the column test of candidate_conflicts_with_prefix is a
    // look-up among the columns of X and the prefix.
    taken_columns_.clear();
    if (item_col != nullptr) {
        taken_columns_.push_back((*item_col)[X.item - 1]);
        for (int32_t p : prefix) taken_columns_.push_back((*item_col)[p - 1]);
    }
    const bool prune = !relaxed;
    const bool use_eucs = !relaxed && eucs_on;
    // With the rows indexed, a sibling that shares no row with X, or whose
    // join the bound estimate prunes, is dropped before the gates: each of
    // these outcomes, like a failed gate, leaves no child, so the order of
    // the tests changes nothing.
    BoundEstimate bound;
    if (rows != nullptr) {
        const double most_common = count_common_rows(lists, i, *rows);
        bound = BoundEstimate(X, prune, threshold);
        // The estimate grows with the common terms, so when the largest
        // prunes, every join does and X keeps no child.
        if (prune && bound.verdict(most_common, threshold) == Sibling::Pruned) {
            check_deadline_steps(lists.size() - i - 1);
            return {};
        }
    }
    siblings_.resize(lists.size());
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
        check_deadline();
        siblings_[j] = Sibling::Skipped;
        Sibling joined = Sibling::Merge;
        if (rows != nullptr) {
            if (common_rows_[j] == 0) continue;
            joined = prune ? bound.verdict(common_bound_[j], threshold) : Sibling::Projected;
            if (joined == Sibling::Pruned) continue;
        }
        const UL& Y = *lists[j];
        if (item_col != nullptr &&
            std::find(taken_columns_.begin(), taken_columns_.end(), (*item_col)[Y.item - 1]) !=
                taken_columns_.end())
            continue;
        if (Y.ig <= G) continue;  // a NaN gain passes
        if (use_eucs && !eucs_allows(X.item, Y.item)) continue;
        siblings_[j] = joined;
    }
    std::vector<UL> projected;
    if (rows != nullptr) projected = project_children(lists, i, *rows, parent);

    std::vector<UL> kept;
    kept_hashes_.clear();  // parallel to kept
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
        const Sibling how = siblings_[j];
        if (how != Sibling::Merge && how != Sibling::Projected) continue;
        UL child = how == Sibling::Projected
                       ? std::move(projected[static_cast<std::size_t>(projected_slot_[j])])
                       : child_ul(parent, X, *lists[j], !relaxed);
        if (child.tids.empty()) continue;
        if (!keeps_gain(child, relaxed, reference, gate_reference, y)) continue;
        const uint64_t h = hash_tids(child.tids);
        bool duplicate = false;
        for (std::size_t k = 0; k < kept.size() && !duplicate; ++k)
            duplicate = kept_hashes_[k] == h && kept[k].tids == child.tids;
        if (duplicate) continue;
        if (kept.empty()) kept.reserve(lists.size() - j);
        kept_hashes_.push_back(h);
        std::vector<El>().swap(child.elems);
        kept.push_back(std::move(child));
    }
    return kept;
}

// Counts, for every later sibling of lists[i], the rows it shares with
// lists[i], and sums the bound terms iu + ru of lists[i] at those rows.
// Returns the largest sum (NaN terms aside, which make the estimate
// undecidable anyway).
double THUIsl::count_common_rows(const std::vector<const UL*>& lists, std::size_t i,
                                 const LevelRows& rows) {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const int64_t base = rows.list_begin[i];
    common_rows_.resize(n);
    common_bound_.resize(n);
    std::fill(common_rows_.begin() + static_cast<std::ptrdiff_t>(i) + 1, common_rows_.end(), 0);
    std::fill(common_bound_.begin() + static_cast<std::ptrdiff_t>(i) + 1, common_bound_.end(), 0.0);
    double most = 0.0;
    for (std::size_t a = 0; a < X.tids.size(); ++a) {
        const double d = X.iu[a] + X.ru[a];
        const int32_t r = rows.row_of[static_cast<std::size_t>(base) + a];
        const int32_t end = rows.row_begin[static_cast<std::size_t>(r) + 1];
        for (int32_t e = rows.entry_of[static_cast<std::size_t>(base) + a] + 1; e < end; ++e) {
            const auto j = static_cast<std::size_t>(rows.entry_list[e]);
            ++common_rows_[j];
            common_bound_[j] += d;
            most = std::max(most, common_bound_[j]);
        }
    }
    return most;
}

THUIsl::BoundEstimate::BoundEstimate(const UL& X, bool prune, double threshold) {
    double terms_sum = 0.0;
    bool non_negative = true;
    for (std::size_t a = 0; a < X.tids.size(); ++a) {
        const double d = X.iu[a] + X.ru[a];
        non_negative = non_negative && d >= 0.0;
        terms_sum += d;
    }
    const double start = X.iutil + X.rutil;
    decidable = prune && non_negative && std::isfinite(terms_sum) && std::isfinite(start) &&
                std::isfinite(threshold);
    // Each sum of k non-negative terms is within (k + 1)u of its magnitude;
    // twice their total covers the estimate's own rounding too.
    margin = 2.0 * (2.0 * static_cast<double>(X.tids.size()) + 8.0) * 0x1p-53 *
             (std::fabs(start) + 2.0 * terms_sum);
    outside_all = start - terms_sum;
}

// With non-negative terms the merge's running bound only falls, so it
// prunes exactly when its final value, X's bound minus the terms of X's
// rows outside the child, is below the threshold; that value is the start
// minus all of X's terms plus those of the common rows, up to the margin.
THUIsl::Sibling THUIsl::BoundEstimate::verdict(double common_terms, double threshold) const {
    if (!decidable) return Sibling::Merge;
    const double estimate = outside_all + common_terms;
    if (estimate + margin < threshold) return Sibling::Pruned;
    if (estimate - margin >= threshold) return Sibling::Projected;
    return Sibling::Merge;
}

// The children of lists[i] with the siblings marked Projected, from one
// pass over its rows: row by row in ascending order, with the very
// operations of the merge join (siblings left Merge are joined by child_ul).
std::vector<UL> THUIsl::project_children(const std::vector<const UL*>& lists, std::size_t i,
                                         const LevelRows& rows, const UL* parent) {
    const UL& X = *lists[i];
    const std::size_t nx = X.tids.size();
    const std::size_t n = lists.size();
    const int64_t base = rows.list_begin[i];
    projected_slot_.resize(n);
    std::vector<UL> children;
    children.reserve(static_cast<std::size_t>(
        std::count(siblings_.begin() + static_cast<std::ptrdiff_t>(i) + 1, siblings_.end(),
                   Sibling::Projected)));
    for (std::size_t j = i + 1; j < n; ++j) {
        if (siblings_[j] != Sibling::Projected) continue;
        projected_slot_[j] = static_cast<int32_t>(children.size());
        children.emplace_back(lists[j]->item);
        const auto size = static_cast<std::size_t>(common_rows_[j]);
        children.back().tids.reserve(size);
        children.back().iu.reserve(size);
        children.back().ru.reserve(size);
    }
    if (children.empty()) return children;
    for (std::size_t a = 0; a < nx; ++a) {
        const int32_t r = rows.row_of[static_cast<std::size_t>(base) + a];
        const double pu = parent != nullptr ? parent->iu[static_cast<std::size_t>(r)] : 0.0;
        const int32_t t = X.tids[a];
        const int32_t end = rows.row_begin[static_cast<std::size_t>(r) + 1];
        for (int32_t e = rows.entry_of[static_cast<std::size_t>(base) + a] + 1; e < end; ++e) {
            const auto j = static_cast<std::size_t>(rows.entry_list[e]);
            if (siblings_[j] != Sibling::Projected) continue;
            const UL& Y = *lists[j];
            const auto b = static_cast<std::size_t>(rows.entry_pos[e]);
            UL& child = children[static_cast<std::size_t>(projected_slot_[j])];
            child.tids.push_back(t);
            child.iu.push_back(X.iu[a] + Y.iu[b] - pu);
            child.ru.push_back(Y.ru[b]);
        }
    }
    for (UL& child : children) {
        // The sums of seal_from_arrays, in the same order.
        for (double v : child.iu) child.iutil += v;
        for (double v : child.ru) child.rutil += v;
        child.sealed = true;
    }
    return children;
}

// The gain gate on a child (drop when its gain is <= G, a NaN gain kept).
// The exact gain is computed where the cheap gate cannot decide, and for
// every child that may still be saved: a child below the threshold now
// stays below it (the threshold only rises), so it is never saved and its
// gain is only ever compared with G again. Such a child carries +infinity,
// which passes those comparisons as its true gain does. Relaxed children are
// saved by gain whenever their utility is positive, so theirs is exact.
bool THUIsl::keeps_gain(UL& child, bool relaxed, const ReferenceCounts& reference,
                        const GainGate::Reference& gate_reference,
                        const std::vector<int32_t>& y) {
    if (!relaxed) {
        const GainVerdict verdict = gain_gate_.decide(gate_reference, child.tids, y, G);
        if (verdict == GainVerdict::Fails) return false;
        if (verdict == GainVerdict::Passes && !(child.iutil > 0.0 && child.iutil >= threshold)) {
            child.ig = std::numeric_limits<double>::infinity();
            return true;
        }
    }
    child.ig = information_gain_against(reference, child.tids, y, count_scratch_);
    return !(child.ig <= G);  // a NaN gain is kept
}

UL THUIsl::child_ul(const UL* parent, const UL& X, const UL& Y, bool prune) const {
    if (X.tids.empty() || Y.tids.empty()) return UL(Y.item);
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
        if (b >= ny || t < Y.tids[b]) {
            if (prune) {
                bound -= X.iu[a] + X.ru[a];
                if (threshold > bound) return UL(Y.item);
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
                iu.push_back(X.iu[a] + Y.iu[b] - pu);
                ru.push_back(Y.ru[b]);
            }
            ++a;
            ++b;
        }
    }
    UL child(Y.item);
    if (!tids.empty()) child.seal_from_arrays(std::move(tids), std::move(iu), std::move(ru));
    return child;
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

}  // namespace dalmek
