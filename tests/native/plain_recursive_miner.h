// The recursive miner as it was before the search was rebuilt for speed:
// one merge join per pair of lists and the exact gain of every child. It is
// kept unchanged as the reference the fast search must equal bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "mining/recursive/candidate_scan.h"
#include "core/deadline.h"
#include "core/pattern.h"
#include "mining/recursive/utility_list.h"
#include "plain_utility_list.h"

namespace dalmek::plain {

using dalmek::LeafInfo;
using dalmek::LeafMap;
using dalmek::LeafMaps;

class PlainTHUIsl {
public:
    PlainTHUIsl(int32_t K, int32_t L, double G);
    PlainTHUIsl(const PlainTHUIsl&) = delete;
    PlainTHUIsl& operator=(const PlainTHUIsl&) = delete;

    int32_t K;
    int32_t L;  // -1 = up to 99 items
    double G;
    double threshold = 0.0;  // set by the driver, only ever raised
    std::vector<PatternEntry> heap;  // min-heap on utility
    bool eucs_on = false;
    int32_t eucs_n = 0;
    std::vector<int32_t> eucs_index;  // per item id 0 .. item count: rank or -1
    std::vector<double> eucs;
    const std::vector<int32_t>* item_col = nullptr;  // borrowed, may be null
    const std::vector<double>* item_iu = nullptr;
    const std::vector<std::vector<double>>* row_utils = nullptr;
    std::vector<int32_t> relaxed_cols;
    std::vector<PatternEntry> ig_heap;  // min-heap on ig, relaxed roots only
    double ig_threshold = -std::numeric_limits<double>::infinity();
    Deadline deadline;  // the driver assigns it before mine()

    // Fills both heaps. Throws DeadlinePassed("mining_timeout") when the
    // deadline passes; the heaps then hold what was found so far. One call
    // per miner.
    void mine(const std::vector<std::vector<int32_t>>& transactions,
              const std::vector<double>& item_twu, const std::vector<int32_t>& y, int32_t n_cls,
              const std::vector<int32_t>& item_col_in, const std::vector<double>& item_iu_in,
              const std::vector<std::vector<double>>& transaction_utils);

    // The list of prefix + X.item + Y.item from two extensions of one prefix
    // and the prefix's own list (null at depth 0). With `prune`, the join is
    // abandoned (empty list) once the bound of X falls below the threshold.
    PlainUL child_ul(const PlainUL* parent, const PlainUL& X, const PlainUL& Y,
                     bool prune) const;

    // Offers a pattern (full item list) with the list's utility and gain.
    void save(const std::vector<int32_t>& prefix_items, const PlainUL& list);
    void save_by_ig(const std::vector<int32_t>& prefix_items, const PlainUL& list);

    bool same_feature(int32_t a, int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<int32_t>& prefix, int32_t last,
                                         int32_t cand) const;

private:
    void explore(const std::vector<int32_t>& prefix, const std::vector<const PlainUL*>& lists,
                 const std::vector<int32_t>& y, int32_t depth, const PlainUL* parent);
    std::vector<PlainUL> extensions_of(const std::vector<int32_t>& prefix,
                                       const std::vector<const PlainUL*>& lists, std::size_t i,
                                       bool relaxed, const ReferenceCounts& reference,
                                       const std::vector<int32_t>& y, const PlainUL* parent);
    void raise_threshold(const std::vector<PlainUL>& lists, const std::vector<int32_t>& order,
                         const LeafMaps& leaves, const std::vector<int32_t>& y);
    void check_deadline();
    bool column_usable(int32_t item) const;
    bool is_relaxed(int32_t item) const;
    bool eucs_allows(int32_t a, int32_t b) const;

    DeadlineTicker ticker_{deadline};
    ReferenceCounts all_rows_;  // class counts of every row of y
    int32_t maxlen_ = 99;
    int32_t n_classes_ = 0;  // width of the class-count tables
    std::vector<char> relaxed_;  // per item id 0 .. item count
    std::vector<int32_t> count_scratch_;
};

}  // namespace dalmek::plain
