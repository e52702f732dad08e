/*
 * Builds and queries the record of items, rows and utilities. The factory turns explicit (item,
 * utility) rows into transactions, per-row utilities and per-item sums, checking the size of the
 * per-item tables before it allocates them. The lookups fall back from the dense tables to item_iu
 * or bn2id when an entry is missing, and the size estimate adds up container capacities.
 */
#include "core/transaction_data.h"

#include "core/memory_guard.h"
#include "core/numeric_order.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace dalmek {

// Works on a copy so RIU keeps its order; nth_element places at pos the value that
// greater_nan_last's order puts there, without a full sort.
double TransactionDataCpp::riu_thresh(int32_t k) const {
    if (k < 1 || RIU.empty()) return 0.0;
    // The value at that place of the sorted RIU, without sorting the rest.
    std::vector<double> sorted = RIU;
    // A k beyond the item count is clamped to the last place: with 3 items, k = 5 gives pos 2. RIU
    // is non-empty here, so size() - 1 cannot wrap.
    const std::size_t pos = std::min<std::size_t>(static_cast<std::size_t>(k) - 1, sorted.size() - 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(pos), sorted.end(),
                     greater_nan_last);
    return sorted[pos];
}

namespace {

// Each inner vector counts elem_size bytes per slot of its capacity plus 24; count_outer adds 24
// per slot of the outer capacity. For example, two int32 vectors of capacity 10 give 2 * (40 + 24)
// = 128.
template <typename Inner>
std::size_t nested_bytes(const std::vector<Inner>& outer, std::size_t elem_size, bool count_outer) {
    std::size_t total = 0;
    for (const auto& inner : outer) total += elem_size * inner.capacity() + 24;
    if (count_outer) total += 24 * outer.capacity();
    return total;
}

}  // namespace

std::size_t TransactionDataCpp::memory_usage_bytes() const {
    std::size_t total = sizeof(*this);
    total += nested_bytes(transactions, 4, true);
    total += nested_bytes(col_bin_item, 4, true);
    total += 8 * (item_twu.capacity() + RIU.capacity() + item_iu.capacity());
    total += nested_bytes(transaction_utils, 8, true);
    total += 4 * item_col.capacity();
    total += 8 * (col_min.capacity() + col_range.capacity() + col_corr.capacity());
    total += nested_bytes(all_edges, 8, false);
    total += nested_bytes(bin_weights, 8, false);
    for (const auto& column : cat_categories)
        for (const auto& text : column) total += text.capacity() + 24;
    for (const auto& entry : item_map) total += entry.second.capacity() + 60;
    total += 48 * bn2id.size();
    return total;
}

// Both bounds are checked before indexing, so a record without transaction_utils, or with a
// shorter row, falls back instead of reading out of range.
double TransactionDataCpp::utility_at(std::size_t row, std::size_t position, int32_t item) const {
    if (row < transaction_utils.size() && position < transaction_utils[row].size())
        return transaction_utils[row][position];
    if (item > 0 && static_cast<std::size_t>(item) - 1 < item_iu.size()) return item_iu[item - 1];
    return 0.0;
}

int32_t TransactionDataCpp::item_id_for_bin(int32_t bin, int32_t column) const {
    // A negative bin or column skips the dense table. In the fallback, bin 3 and column 7 with
    // bkey_stride 10000 give the bn2id key 30007.
    if (bin >= 0 && column >= 0 && static_cast<std::size_t>(column) < col_bin_item.size()) {
        const auto& bins = col_bin_item[column];
        if (static_cast<std::size_t>(bin) < bins.size()) return bins[bin];
    }
    // The key is formed in 64 bits: a key outside int32 can name no item.
    int64_t key = static_cast<int64_t>(bin) * bkey_stride + column;
    if (key < INT32_MIN || key > INT32_MAX) return 0;
    auto found = bn2id.find(static_cast<int32_t>(key));
    return found == bn2id.end() ? 0 : found->second;
}

TransactionDataCpp make_transaction_data_from_transactions(
    const std::vector<std::vector<ItemUtility>>& transactions, int32_t n_items,
    const std::vector<int32_t>& item_col) {
    // The item count is the larger of n_items and the largest id in any row; a negative result
    // gives count 0.
    int32_t n = n_items;
    for (const auto& row : transactions)
        for (const auto& pair : row) n = std::max(n, pair.first);
    const std::size_t count = static_cast<std::size_t>(std::max(n, 0));
    // item_twu, RIU, item_iu and item_col are sized by the largest id given.
    ensure_table_fits(count, 3 * sizeof(double) + sizeof(int32_t),
                      "TransactionDataCpp per-item tables (items=" + std::to_string(count) + ")");

    TransactionDataCpp td;
    // An empty item_col maps id i + 1 to column i; a longer one is cut to count entries.
    if (item_col.empty()) {
        td.item_col.resize(count);
        for (std::size_t i = 0; i < count; ++i) td.item_col[i] = static_cast<int32_t>(i);
    } else if (item_col.size() < count) {
        throw std::invalid_argument("item_col length must be >= number of items");
    } else {
        td.item_col.assign(item_col.begin(), item_col.begin() + count);
    }
    td.transactions.reserve(transactions.size());
    td.transaction_utils.reserve(transactions.size());
    td.item_twu.assign(count, 0.0);
    td.RIU.assign(count, 0.0);
    td.item_iu.assign(count, 0.0);
    td.row_count = static_cast<int32_t>(transactions.size());
    td.col_count = n;

    for (const auto& row : transactions) {
        // A placeholder row is kept with the utility 0.0, so transaction_utils stays parallel to
        // transactions.
        if (row.size() == 1 && row[0].first == -1) {
            td.transactions.push_back({-1});
            td.transaction_utils.push_back({0.0});
            continue;
        }
        std::vector<int32_t> items;
        std::vector<double> utils;
        double row_sum = 0.0;
        for (const auto& [item, utility] : row) {
            // Ids outside 1 .. n, including a -1 inside a longer row, are left out of the row and
            // its sum.
            if (item < 1 || item > n) continue;
            items.push_back(item);
            utils.push_back(utility);
            // Keeps the first non-zero utility seen; a zero leaves the slot open for a later row.
            if (td.item_iu[item - 1] == 0.0) td.item_iu[item - 1] = utility;
            row_sum += utility;
        }
        // This second pass needs the finished row_sum. For example, the row {(1, 2.0), (2, 3.0)}
        // adds 5.0 to the item_twu of both items, and an id listed twice gains it twice.
        for (std::size_t k = 0; k < items.size(); ++k) {
            const int32_t item = items[k];
            td.item_twu[item - 1] += row_sum;
            td.RIU[item - 1] += utils[k];
            td.item_map.emplace(item, std::to_string(item));
        }
        td.transactions.push_back(std::move(items));
        td.transaction_utils.push_back(std::move(utils));
    }
    return td;
}

}  // namespace dalmek
