// Stages of prepare_transactions_cpp, shared by its source units (and by the
// test-only module, which drives the stripe size and the category-code cache).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/prepare_transactions.h"

namespace dalmek {

// Rows coded per stripe: bounds the per-row code buffer whatever n is.
constexpr int64_t kPrepStripeRows = 100000;

// Exactly one kind per column, in this precedence.
enum class PrepColumnKind : uint8_t { Precoded, Categorical, Integer, Numeric };

// Working values of the set-up stage.
struct PrepSetup {
    int64_t n = 0;
    int64_t p = 0;
    int32_t stride = 10000;
    std::vector<int32_t> labels;  // y narrowed to int32, all >= 0
    int32_t n_classes = 0;        // number of distinct labels
    std::vector<double> eu_floor;
    std::vector<std::string> names;
    std::vector<bool> is_cat, is_int, is_precoded;
    std::vector<PrepColumnKind> kinds;
    std::vector<double> col_min, col_range;
    bool cache_cat_codes = false;
};

// Row bin of a column of at most kMaxRowBins bins that marks a row without bin.
constexpr uint8_t kNoRowBin = 255;
constexpr int32_t kMaxRowBins = 255;

// One column that produced at least one item, for the row coding.
struct ColDesc {
    int32_t column = 0;
    std::vector<int32_t> bin_keys;   // per 0-based bin: key of its item, -1 for none
    std::vector<int32_t> bin_items;  // per 0-based bin: its item id, 0 for none
    std::unordered_map<std::string, int32_t> cat_index;  // categorical: text -> index
    // Per row, -1 = none: categorical codes when cached, and the bins of the
    // kept pre-coded columns with more than kMaxRowBins bins.
    std::vector<int32_t> cached_codes;
    // Per row, kNoRowBin = none: the bins kept by the one-read column stage
    // for binned and pre-coded columns of at most kMaxRowBins bins.
    std::vector<uint8_t> row_bins;
};

// Output of the items stage: per-item and per-column members of the record.
struct PrepItems {
    std::vector<int32_t> item_col;
    std::unordered_map<int32_t, std::string> item_map;
    std::unordered_map<int32_t, int32_t> bn2id;
    std::vector<double> item_iu;
    std::vector<int32_t> nb_col;
    std::vector<std::vector<double>> bin_weights;
    std::vector<double> col_corr;
    std::vector<std::vector<double>> all_edges;
    std::vector<std::vector<std::string>> cat_categories;
    std::vector<ColDesc> descs;
};

// Output of the row coding.
struct PrepRows {
    std::vector<std::vector<int32_t>> transactions;
    std::vector<double> item_twu;
    std::vector<double> RIU;
};

// Knobs that only tests turn: the stripe size, forcing the category-code
// cache on or off (by default it follows the memory budget), and the plain
// path, which reads every column down X, chooses bins by kbins_cpp and
// choose_nb_cpp and codes the rows from X again: the reference of the
// default path, which reads X once and codes every value once.
struct PrepTuning {
    int64_t stripe_rows = kPrepStripeRows;
    std::optional<bool> cache_cat_codes;
    bool plain = false;
};

// prepare_transactions_cpp with explicit tuning.
TransactionDataCpp prepare_transactions_tuned(
    const MatrixView& X, const StridedView<int64_t>& y, int32_t B,
    std::vector<std::string> col_names, const StridedView<uint8_t>& is_cat,
    const StridedView<uint8_t>& is_int, std::vector<bool> is_precoded, CategoryColumns categories,
    const std::vector<int32_t>* eu_pair_left, const std::vector<int32_t>* eu_pair_right,
    const PrepTuning& tuning);

// True when column j has raw categorical data (both lists non-empty).
inline bool prep_has_cat_data(const CategoryColumns& cats, int64_t j) {
    return static_cast<std::size_t>(j) < cats.texts.size() &&
           static_cast<std::size_t>(j) < cats.present.size() && !cats.texts[j].empty() &&
           !cats.present[j].empty();
}

// Scaled value of a numeric column: (x - min) / range, NaN for non-finite x.
inline double prep_scaled(double x, double col_min, double col_range) {
    if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
    return (x - col_min) / col_range;
}

// MinMax scaling of a numeric column over its finite values: col_min and
// col_range of the setup; (0, 1) without finite values, range 1 when they
// are all equal.
void prep_column_scaling(const StridedView<double>& column, double& col_min, double& col_range);

// values[i] = (values[i] - col_min) / col_range for i < n; a non-finite
// value stays non-finite.
void prep_scale_in_place(double* values, std::size_t n, double col_min, double col_range);

// The values of a binned column as its bins see them: (x - col_min) /
// col_range when `scaled`, else x; a non-finite value stays non-finite.
std::vector<double> prep_column_values(const StridedView<double>& column, bool scaled,
                                       double col_min, double col_range);

// Bin of a pre-coded value: trunc(v) clamped to 0 .. nbj - 1 (clamped before
// the cast); -1 for a non-finite value.
inline int32_t prep_precoded_bin(double v, int32_t nbj) {
    if (!std::isfinite(v)) return -1;
    return static_cast<int32_t>(std::clamp(std::trunc(v), 0.0, static_cast<double>(nbj - 1)));
}

// Items stage, plain: bins or categories of every column, their utilities and
// items, every column read down X. The scaling of the setup must be set.
PrepItems prep_column_items(const MatrixView& X, const PrepSetup& setup, int32_t B,
                            const CategoryColumns& cats);

// Items stage that reads X once, a block of columns at a time (blocks in
// parallel at more than one thread), sets the scaling of each numeric column
// as it comes, and keeps each row's bin in the descriptors for
// prep_code_rows_from_bins. Equal to prep_column_items at any thread count.
PrepItems prep_column_items_once(const MatrixView& X, PrepSetup& setup, int32_t B,
                                 const CategoryColumns& cats);

// Row coding stage, plain: every value coded again from X, stripe by stripe.
PrepRows prep_code_rows(const MatrixView& X, const PrepSetup& setup, const CategoryColumns& cats,
                        const PrepItems& items, int64_t stripe_rows);

// Row coding stage from the bins kept by prep_column_items_once: row blocks,
// then the item sums by descriptor, in parallel at more than one thread.
// Equal to prep_code_rows at any thread count.
PrepRows prep_code_rows_from_bins(const PrepSetup& setup, const CategoryColumns& cats,
                                  const PrepItems& items, int64_t stripe_rows);

}  // namespace dalmek
