/*
 * Shared steps of the L = 2 miners. One scan builds a utility list per candidate rank (rows,
 * utilities, item and remaining utility), per-rank support and class counts, and the triangular
 * EUCS tables when enabled. Merge walks then intersect two lists, and a sibling filter drops a
 * second item whose common rows with the outer item repeat an earlier sibling's. l2_scan must fill
 * the lists before any intersection reads them.
 */
#include "mining/l2/l2_common.h"

#include <cmath>

#include "mining/shared/eucs_switches.h"

namespace dalmek {

void l2_configure_eucs(const std::vector<std::vector<int32_t>>& transactions,
                       const std::vector<int32_t>& rank, int64_t H, L2Eucs& eucs) {
    eucs.tu.clear();
    eucs.pair_utility.clear();
    // When the switch declines, both tables stay cleared and no memory is reserved.
    if (!eucs_enabled_for(transactions, rank, H, /*nan_density_enables=*/true)) return;
    const uint64_t h = static_cast<uint64_t>(H);
    // There is one cell per unordered pair of distinct ranks, H(H - 1)/2 in all; for example, H =
    // 4 gives 6 cells. l2_alloc_count forms the product before it is halved.
    const std::size_t cells = l2_alloc_count<double>(h - 1, h) / 2;
    // Two doubles per cell (tu and pair_utility) are checked against the memory guard before
    // either table is allocated.
    guard_eucs_table(cells, 2 * sizeof(double));
    eucs.tu.assign(cells, 0.0);
    eucs.pair_utility.assign(cells, 0.0);
}

void l2_update_eucs_for_active(const std::vector<L2RowItem>& row,
                               const std::vector<int32_t>& item_col, int64_t H, L2Eucs& eucs) {
    if (!eucs.on()) return;
    // tu is the whole active row's utility, and the same amount goes into every qualifying pair's
    // cell.
    double tu = 0.0;
    for (const auto& it : row) tu += it.utility;
    for (std::size_t i = 0; i < row.size(); ++i) {
        for (std::size_t j = i + 1; j < row.size(); ++j) {
            // A pair gets no cell when both entries are the same item, the items share a column,
            // row[j] has no rank, or both entries have one rank.
            if (row[i].item == row[j].item) continue;
            if (l2_same_column(item_col, row[i].item, row[j].item)) continue;
            if (row[j].rank < 0 || row[j].rank == row[i].rank) continue;
            const auto lo = static_cast<uint64_t>(std::min(row[i].rank, row[j].rank));
            const auto hi = static_cast<uint64_t>(std::max(row[i].rank, row[j].rank));
            // The cell comes from the ordered pair lo < hi in the triangular layout.
            const uint64_t cell = eucs_cell_index(static_cast<uint64_t>(H), lo, hi);
            eucs.tu[cell] += tu;
            // Lower rank first: the pair phase adds the two utilities in this order.
            eucs.pair_utility[cell] += row[i].utility + row[j].utility;
        }
    }
}

bool l2_scan(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
             L2Candidates candidates, DeadlineTicker& ticker, L2Mining& m) {
    m.candidates = std::move(candidates);
    const auto& rank = m.candidates.rank;
    m.H = static_cast<int64_t>(m.candidates.order.size());
    const std::size_t H = static_cast<std::size_t>(m.H);
    const std::size_t classes = static_cast<std::size_t>(n_cls);
    const int64_t n_items = static_cast<int64_t>(td.item_twu.size());

    // Lists, support, the three int32 fields and per-class counts for H candidates are checked
    // against the guard before any table is assigned.
    guard_candidate_tables(H, sizeof(L2UL) + 3 * sizeof(int32_t) + classes * sizeof(int32_t));
    m.lists.assign(H, L2UL{});
    // List r belongs to the candidate at order[r], so an item's rank indexes its list.
    for (std::size_t r = 0; r < H; ++r) m.lists[r].item = m.candidates.order[r];
    m.counts.assign(l2_alloc_count<int32_t>(H, classes), 0);
    m.support.assign(H, 0);
    m.global_counts.assign(classes, 0);
    for (int32_t label : y)
        if (label >= 0 && label < n_cls) ++m.global_counts[label];
    // The tables are configured before the row loop, so they exist before the first per-row
    // update.
    l2_configure_eucs(td.transactions, rank, m.H, m.eucs);

    std::vector<L2RowItem> row_items;
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        // On a deadline hit this returns false, leaving m partly filled.
        if (ticker.tick()) return false;
        const auto& row = td.transactions[r];
        if (is_placeholder_row(row)) continue;
        row_items.clear();
        for (std::size_t j = 0; j < row.size(); ++j) {
            const int32_t id = row[j];
            if (id < 1 || id > n_items || rank[id] < 0) continue;
            // Each entry keeps the rank, the position in the row, the id and the utility from
            // td.utility_at.
            row_items.push_back({rank[id], static_cast<int32_t>(j), id, td.utility_at(r, j, id)});
        }
        // Entries are sorted by rank, with equal ranks (a repeated id) ordered by position. Both
        // the EUCS update and the suffix walk need rank order.
        std::sort(row_items.begin(), row_items.end(), [](const L2RowItem& a, const L2RowItem& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.position < b.position;
        });
        l2_update_eucs_for_active(row_items, td.item_col, m.H, m.eucs);

        const int32_t label = r < y.size() ? y[r] : -1;
        const bool counted = label >= 0 && label < n_cls;
        // Walked from the highest rank down: the suffix sum is the remaining utility.
        double suffix = 0.0;
        for (auto it = row_items.rbegin(); it != row_items.rend(); ++it) {
            // r only grows, so each list receives its rows in ascending order, which the merge
            // walks below rely on.
            L2UL& ul = m.lists[it->rank];
            ul.iutil += it->utility;
            // rutil adds the utility of items ranked above this one in the row. For ranks 0, 2 and
            // 5 with utilities 1, 2 and 3: rank 5 gets 0, rank 2 gets 3 and rank 0 gets 5.
            ul.rutil += suffix;
            ul.tids.push_back(static_cast<int32_t>(r));
            ul.utils.push_back(it->utility);
            ++m.support[it->rank];
            if (counted) ++m.counts[static_cast<std::size_t>(it->rank) * classes + label];
            suffix += it->utility;
        }
    }
    const int64_t total = static_cast<int64_t>(y.size());
    // Each candidate's own information gain is measured against the global class counts, with
    // y.size() as the total.
    for (std::size_t r = 0; r < H; ++r)
        m.lists[r].ig = l2_ig_global(m.global_counts.data(), &m.counts[r * classes],
                                     m.support[r], total, n_cls);
    return true;
}

namespace {

// Calls on_common(i, j) for every row the two ascending row lists share, in
// row order: the one merge walk behind both intersections.
template <typename OnCommon>
void for_common_rows(const L2UL& outer, const L2UL& second, OnCommon on_common) {
    // Both tid lists must be ascending. Each step advances the smaller side, so the walk takes at
    // most the two sizes combined.
    std::size_t i = 0, j = 0;
    while (i < outer.tids.size() && j < second.tids.size()) {
        const int32_t ra = outer.tids[i], rb = second.tids[j];
        if (ra < rb) {
            ++i;
        } else if (rb < ra) {
            ++j;
        } else {
            on_common(i, j);
            ++i;
            ++j;
        }
    }
}

}  // namespace

void l2_intersect(const L2UL& outer, const L2UL& second, const std::vector<int32_t>& y,
                  int32_t n_cls, L2Intersection& out) {
    out.rows.clear();
    // Counts are resized and zeroed on every call, so one out can be reused across pairs.
    out.counts.assign(static_cast<std::size_t>(n_cls), 0);
    out.utility = 0.0;
    for_common_rows(outer, second, [&](std::size_t i, std::size_t j) {
        const int32_t ra = outer.tids[i];
        out.rows.push_back(ra);
        // In a common row, the pair's utility is the sum of both items' utilities there.
        out.utility += (outer.utils[i] + second.utils[j]);
        const std::size_t row = static_cast<std::size_t>(ra);
        // Rows beyond y, or with labels outside 0..n_cls-1, still add to rows and utility but not
        // to the class counts.
        if (row < y.size() && y[row] >= 0 && y[row] < n_cls) ++out.counts[y[row]];
    });
}

// Collects only the common rows, without utilities or counts, for the sibling filter's
// comparisons.
void l2_intersect_rows(const L2UL& outer, const L2UL& second, std::vector<int32_t>& rows) {
    rows.clear();
    for_common_rows(outer, second, [&](std::size_t i, std::size_t) { rows.push_back(outer.tids[i]); });
}

// Hashes each row's four bytes, low byte first, by xor then multiply. Equal row lists give equal
// keys, but different lists can share a key.
uint64_t l2_rows_key(const std::vector<int32_t>& rows) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int32_t row : rows) {
        const auto bits = static_cast<uint32_t>(row);
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (bits >> shift) & 0xFFu;
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

// Returns true when rows equal the common rows of the outer item with an earlier accepted sibling;
// otherwise it records this second item as accepted. The key only narrows the search: a match is
// confirmed on whole row lists, so a shared key alone never drops a pair.
bool L2SiblingFilter::duplicate_or_accept(const L2Mining& m, int32_t outer_rank,
                                          int32_t second_rank, const std::vector<int32_t>& rows) {
    const uint64_t key = l2_rows_key(rows);
    if (keys_.count(key) != 0) {
        // Every earlier accepted sibling is re-intersected, not only one with the same key,
        // because keys are not stored per sibling.
        for (int32_t earlier : accepted_) {
            l2_intersect_rows(m.lists[outer_rank], m.lists[earlier], scratch_);
            if (scratch_ == rows) return true;
        }
    }
    keys_.insert(key);
    accepted_.push_back(second_rank);
    return false;
}

}  // namespace dalmek
