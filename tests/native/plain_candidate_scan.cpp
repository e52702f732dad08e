#include "plain_candidate_scan.h"
#include "plain_leaf_guard.h"

#include <stdexcept>
#include <string>

#include "core/memory_guard.h"
#include "core/transaction_data.h"
#include "mining/shared/eucs_switches.h"

namespace dalmek::plain {

namespace {

struct RowItem {
    int32_t rank;
    int32_t item;
    double utility;
    int32_t column;  // the item's column when item_col is set, else 0
};

// Stable insertion sort of a row's candidates by rank (rows are short, and
// std::stable_sort would allocate a buffer for every row).
void sort_by_rank(std::vector<RowItem>& row) {
    for (std::size_t k = 1; k < row.size(); ++k) {
        const RowItem item = row[k];
        std::size_t at = k;
        for (; at > 0 && item.rank < row[at - 1].rank; --at) row[at] = row[at - 1];
        row[at] = item;
    }
}

// The scan fills the lists' row arrays directly, in the order and with the
// sums of a row-by-row append, without an entry list in between.
void append_row(UL& list, int32_t tid, double iu, double ru) {
    list.iutil += iu;
    list.rutil += ru;
    list.tids.push_back(tid);
    list.iu.push_back(iu);
    list.ru.push_back(ru);
}

// Reserves each candidate list's rows: one entry per occurrence in a row
// that is not the placeholder. The pass tests the deadline on a counter of
// its own, which leaves the rhythm of the scan and search tests unchanged.
void reserve_candidate_rows(const std::vector<std::vector<int32_t>>& transactions,
                            const std::vector<int32_t>& rank, std::vector<UL>& lists,
                            const Deadline& deadline) {
    DeadlineTicker ticker(deadline);
    std::vector<std::size_t> rows(lists.size(), 0);
    for (const auto& tx : transactions) {
        if (ticker.tick()) dalmek::throw_mining_timeout();
        if (is_placeholder_row(tx)) continue;
        for (int32_t x : tx)
            if (x >= 1 && static_cast<std::size_t>(x) < rank.size() && rank[x] >= 0)
                ++rows[static_cast<std::size_t>(rank[x])];
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
        lists[k].tids.reserve(rows[k]);
        lists[k].iu.reserve(rows[k]);
        lists[k].ru.reserve(rows[k]);
    }
}

}  // namespace

void scan_candidates(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
                     const Deadline& deadline, DeadlineTicker& row_ticker) {
    const std::size_t H = lists.size();
    const std::size_t n_items = in.rank.size() - 1;
    const std::vector<int32_t>& y = in.labels;
    if (out.eucs != nullptr) out.eucs->assign(out.eucs_cells, 0.0);
    LeafMaps* leaves = nullptr;
    if (out.leaves != nullptr) {
        out.leaves->arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>());
        leaves = &out.leaves->maps;
        leaves->reserve(H);
        for (std::size_t e = 0; e < H; ++e) leaves->emplace_back(out.leaves->arenas.back().get());
    }

    // Dense rows make O(length^2) EUCS and leaf updates, so the deadline is
    // tested inside them too, on a counter of its own that leaves the rhythm
    // of the row and search tests unchanged.
    DeadlineTicker row_work_ticker(deadline);
    auto check_row_work_deadline = [&] {
        if (row_work_ticker.tick()) dalmek::throw_mining_timeout();
    };
    const uint64_t counts_bytes = out.leaf_counts ? uint64_t{sizeof(int32_t)} * in.n_classes : 0;
    // A node and its bucket, plus what rehashing and the arena's geometric
    // growth leave unused (at most half as much again).
    constexpr uint64_t kLeafBytes = (sizeof(LeafMap::value_type) + 3 * sizeof(void*)) * 3 / 2;
    LeafTableGuard leaf_guard(kLeafBytes + counts_bytes);
    reserve_candidate_rows(in.transactions, in.rank, lists, deadline);
    std::vector<RowItem> row;
    for (std::size_t r = 0; r < in.transactions.size(); ++r) {
        if (row_ticker.tick()) dalmek::throw_mining_timeout();
        const auto& tx = in.transactions[r];
        if (is_placeholder_row(tx)) continue;
        row.clear();
        double tu = 0.0;
        for (std::size_t p = 0; p < tx.size(); ++p) {
            const int32_t x = tx[p];
            if (x < 1 || static_cast<std::size_t>(x) > n_items || in.rank[x] < 0) continue;
            double u = 0.0;
            if (in.row_utils != nullptr && r < in.row_utils->size() &&
                p < (*in.row_utils)[r].size())
                u = (*in.row_utils)[r][p];
            else if (in.item_iu != nullptr)
                u = (*in.item_iu)[x - 1];
            row.push_back(
                RowItem{in.rank[x], x, u, in.item_col != nullptr ? (*in.item_col)[x - 1] : 0});
            tu += u;
        }
        if (row.empty()) continue;
        sort_by_rank(row);
        const int32_t label = r < y.size() ? y[r] : -1;
        const bool label_valid = label >= 0 && label < in.n_classes;
        double suffix = 0.0;
        for (std::size_t k = row.size(); k-- > 0;) {
            const RowItem& cur = row[k];
            append_row(lists[cur.rank], static_cast<int32_t>(r), cur.utility, suffix);
            if (out.eucs != nullptr) {
                // The row is in rank order and a rank is one item's, so every
                // later pair has cur as its lower rank and its cells follow
                // one another in the table's row of that rank. Both items are
                // candidates, so their columns are usable whenever item_col is.
                const auto lo = static_cast<uint64_t>(cur.rank);
                const uint64_t first_cell = eucs_cell_index(H, lo, lo + 1) - lo - 1;
                for (std::size_t j = k + 1; j < row.size(); ++j) {
                    check_row_work_deadline();
                    if (row[j].item == cur.item) continue;
                    if (in.item_col != nullptr && cur.column == row[j].column) continue;
                    (*out.eucs)[first_cell + static_cast<uint64_t>(row[j].rank)] += tu;
                }
            }
            if (leaves != nullptr) {
                double run_utility = cur.utility;
                for (std::size_t j = k; j-- > 0;) {
                    if (row[j].rank != row[j + 1].rank - 1 || k - j + 1 > out.leaf_limit) break;
                    check_row_work_deadline();
                    run_utility += row[j].utility;
                    leaf_guard.before_insert();
                    const auto [at, inserted] = (*leaves)[cur.rank].try_emplace(row[j].rank);
                    if (inserted) leaf_guard.created();
                    LeafInfo& leaf = at->second;
                    leaf.utility += run_utility;
                    ++leaf.support;
                    if (label_valid && out.leaf_counts) {
                        if (leaf.counts.empty()) leaf.counts.assign(in.n_classes, 0);
                        ++leaf.counts[label];
                    }
                }
            }
            suffix += cur.utility;
        }
    }
}

}  // namespace dalmek::plain
