// Helpers shared by the fused L = 1 paths: the timeout check, labels and
// their class table, column names, the per-item information gain, the
// bounded pattern heap, the candidate and pattern orders, and the
// original-feature scores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "core/transaction_data.h"
#include "core/deadline.h"
#include "core/pattern.h"

namespace dalmek {

// Throws DeadlinePassed "dalmek_timeout: <context> exceeded timeout_s"
// when the deadline is active and has passed.
void check_timeout_deadline(const Deadline& deadline, const std::string& context);

// Labels of rows 0 .. n - 1 (the low 32 bits of y) and their class table.
// The class count is n_cls = max(0, largest label) + 1, but every count
// table is indexed by the rank of a label among the distinct labels in
// 0 .. n_cls - 1 (ascending), so a label such as 10^9 costs nothing; entropy
// sums over these tables equal the sums over n_cls cells, whose extra cells
// are all 0.
struct L1Labels {
    std::vector<int32_t> labels;      // per row
    std::vector<double> labels_d;     // per row, as doubles
    int32_t n_cls = 1;
    std::vector<int32_t> row_class;   // per row: class index, -1 for a negative label
    std::vector<int32_t> class_counts;  // per class index: rows carrying that label
    int32_t width() const { return static_cast<int32_t>(class_counts.size()); }
};

// Throws std::invalid_argument when y holds fewer than n labels or a label of
// 2^31 - 1 (n_cls would not fit in int32).
L1Labels l1_labels(const StridedView<int64_t>& y, int64_t n);

// A list of exactly p names is used as it is; any other list is cut or padded
// to p, and every empty entry then becomes "col" + its index.
std::vector<std::string> l1_column_names(std::vector<std::string> names, int64_t p);

// Information gain of an item's row set from the global class counts and the
// item's counts (width entries each; scratch is overwritten); NaN when the
// item holds every row.
double l1_ig_scratch(const std::vector<int32_t>& class_counts, const int32_t* item_class_counts,
                     int32_t support, int32_t n, int32_t width, std::vector<int32_t>& scratch);

// Offers the one-item pattern to the bounded min-heap of capacity K.
void l1_save(std::vector<PatternEntry>& heap, double& threshold, int32_t K, int32_t item,
             double utility, double ig);

// Fused candidate order: item indices by RIU descending, equal RIU puts the
// higher index first.
std::vector<int32_t> l1_candidate_order(const std::vector<double>& riu);

// Fused pattern order: utility descending, ties by items ascending
// (lexicographically, a prefix first).
void l1_sort_patterns(std::vector<PatternEntry>& patterns);

// The kept one-item patterns in the fused pattern order: items in the fused
// candidate order, skipped when their RIU is not positive, below the running
// threshold (from the K-th largest RIU) or without rows, kept by l1_save when
// their gain exceeds G. support has one entry per item of td.RIU,
// item_class_counts labels.width() per item (item-major).
std::vector<PatternEntry> l1_select_patterns(const TransactionDataCpp& td,
                                             const std::vector<int32_t>& support,
                                             const std::vector<int32_t>& item_class_counts,
                                             const L1Labels& labels, int32_t K, double G);

// As l1_select_patterns, with the class counts of each item it tries taken
// from the item's rows (rows[idx], ascending; needed for the items whose RIU
// is positive and at least the K-th largest) instead of a table of items x
// classes.
std::vector<PatternEntry> l1_select_patterns_of_rows(const TransactionDataCpp& td,
                                                     const std::vector<int32_t>& support,
                                                     const std::vector<std::vector<int32_t>>& rows,
                                                     const L1Labels& labels, int32_t K, double G);

// q + q + ... + q with `count` terms, added left to right in double precision
// (what a row loop adding q once per row leaves), in steps proportional to
// the binades the sum passes through rather than to count.
double l1_repeated_sum(double q, int64_t count);

// Information gain of per-row codes (-1 = none) about the class indices;
// rows without a code weigh in H(Y) only. 0 for fewer than two classes.
double l1_ig_multicodes(const std::vector<int32_t>& codes, const L1Labels& labels);

// Information gain of a 0/1 row indicator about the class indices.
double l1_ig_binary_indicator(const L1Labels& labels, const std::vector<uint8_t>& indicator);

// l1_ig_binary_indicator from the indicator's counts: in[k] rows inside have
// class index k, `inside` = the sum of in.
double l1_ig_binary_counts(const L1Labels& labels, const std::vector<int32_t>& in, int64_t inside);

// name + "_" + category
std::string l1_dummy_name(const std::string& name, const std::string& category);

// Score of 1-based code k of nb codes: |r| * w[k - 1] for r >= 0, else
// |r| * w[nb - k] (a NaN r takes the second form and scores NaN).
double l1_bin_score(double r, const std::vector<double>& weights, int32_t k);

}  // namespace dalmek
