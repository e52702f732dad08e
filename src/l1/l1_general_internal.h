// Stages of the general fused L = 1 path, shared by its source units.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/prepare_internal.h"
#include "core/prepare_transactions.h"
#include "core/transaction_data.h"
#include "l1/l1_common.h"
#include "l1/l1_general.h"
#include "core/deadline.h"

namespace dalmek {

// Exactly one kind per column, in this precedence.
enum class L1Kind : uint8_t { Categorical, Adaptive, Precoded, Binned };

// What the row scan needs to map a column's raw value to its item.
struct L1ColDesc {
    int32_t col = 0;
    int32_t n_codes = 0;
    std::vector<double> code_score;  // per code; 0 where the code has no item
    std::vector<int32_t> code_item;  // per code: 1-based item id, 0 for none
    std::unordered_map<std::string, int32_t> cat_code;  // categorical: text -> code
    std::vector<int32_t> row_codes;  // categorical, when cached: per row, -1 = none
    // Per row, kNoRowBin = none: the codes kept by column preparation for the
    // scan (not on the plain path; only for columns of at most kMaxRowBins
    // codes). Empty: the scan codes the column's values itself. A byte per
    // row and column stays within the n x p doubles the first guard weighed.
    std::vector<uint8_t> row_bins;
    bool is_precoded = false;
    bool is_adaptive = false;
    bool is_cat = false;
    std::vector<double> raw_edges;  // adaptive: the given edges in raw units
    std::vector<double> edges;      // binned: bin edges; pre-coded and adaptive: 0 .. n_codes
    double col_min = 0.0;
    double col_range = 1.0;
    bool is_int = false;
};

// Working values of the set-up.
struct L1Setup {
    int64_t n = 0;
    int64_t p = 0;
    int32_t stride = 10000;
    int32_t B = -1;
    bool compute_original_scores = false;
    Deadline deadline;
    L1Labels labels;
    std::vector<std::string> names;
    std::vector<L1Kind> kinds;
    std::vector<bool> is_cat, is_int, is_precoded;  // after the pre-coded and adaptive overrides
    std::vector<int32_t> adaptive_pos;              // per column, -1 = not adaptive
    const std::vector<ColAdaptResult>* adaptive_cols = nullptr;
    bool cache_cat_codes = false;
    // The reference path, on the calling thread: every column read down
    // blocks of X, bins chosen by choose_nb_cpp and kbins_cpp, categories
    // scored by one row indicator each, and every value coded again in the
    // scan.
    bool plain = false;
};

// Output of the column preparation.
struct L1Columns {
    TransactionDataCpp td;  // items, per-column members and masks; no RIU yet
    std::vector<L1ColDesc> descs;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

// Prepares every column (in parallel, or in ascending order on the plain
// path) and makes the items in column order; item scores are normalised.
template <typename T>
L1Columns l1_prepare_columns(const DenseView<T>& X, const L1Setup& s, const CategoryColumns& cats);

}  // namespace dalmek
