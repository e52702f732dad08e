// The training-artefact record: everything a fit produces about items, column
// binning and (for the staged pipeline) the transactions themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dalmek {

struct TransactionDataCpp {
    // Per-row item ids (1-based); the single item -1 marks a row without items.
    std::vector<std::vector<int32_t>> transactions;
    std::vector<double> item_twu;                       // index id - 1
    std::unordered_map<int32_t, std::string> item_map;  // id -> label
    std::vector<double> RIU;                            // index id - 1
    std::vector<double> item_iu;                        // index id - 1
    std::vector<std::vector<double>> transaction_utils; // parallel to transactions when non-empty
    std::vector<int32_t> item_col;                      // index id - 1
    int32_t row_count = 0;
    int32_t col_count = 0;
    std::unordered_map<int32_t, int32_t> bn2id;         // bin key -> id
    std::vector<std::vector<int32_t>> col_bin_item;     // per column, id of each 1-based bin
    std::vector<int32_t> nb_col;
    std::vector<std::vector<double>> bin_weights;
    std::vector<double> col_corr;
    std::vector<std::vector<double>> all_edges;
    std::vector<double> col_min;
    std::vector<double> col_range;
    std::vector<bool> is_cat_v;
    std::vector<bool> is_int_v;
    std::vector<bool> is_precoded_v;
    std::vector<std::vector<std::string>> cat_categories;
    int32_t bkey_stride = 10000;

    // The k-th largest RIU (the smallest when k exceeds the item count); 0.0
    // for k < 1 or no items. Also the miners' starting utility threshold.
    double riu_thresh(int32_t k) const;

    // Footprint estimate from container capacities.
    std::size_t memory_usage_bytes() const;

    // Utility of `item` at `position` of transaction `row`: transaction_utils
    // when it has the entry, else item_iu of the item, else 0.
    double utility_at(std::size_t row, std::size_t position, int32_t item) const;

    // Item of 1-based `bin` of `column`: col_bin_item when it covers the bin,
    // else the bin key looked up in bn2id; 0 for none.
    int32_t item_id_for_bin(int32_t bin, int32_t column) const;
};

// A row of the single item -1: a row without items.
inline bool is_placeholder_row(const std::vector<int32_t>& row) {
    return row.size() == 1 && row[0] == -1;
}

// One input pair (item id, utility) of the factory constructor.
using ItemUtility = std::pair<int32_t, double>;

// Builds a record straight from explicit transactions (no binning artefacts).
// Throws std::invalid_argument when item_col is non-empty but shorter than the
// item count.
TransactionDataCpp make_transaction_data_from_transactions(
    const std::vector<std::vector<ItemUtility>>& transactions, int32_t n_items,
    const std::vector<int32_t>& item_col);

}  // namespace dalmek
