// Steps shared by the exact L = 2 hot path and its relaxed variants: candidate
// ranking, the EUCS pre-filter, the one row scan that builds a row list per
// candidate, information gain from class counts, pair intersection and the
// de-duplication of sibling pairs. Private to the mining units and to the
// test-only module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/transaction_data.h"
#include "core/bounded_heap.h"
#include "mining/shared/candidate_order.h"
#include "mining/shared/ranked_candidates.h"
#include "core/deadline.h"
#include "core/pattern.h"
#include "mining/shared/table_guard.h"

namespace dalmek {

// One candidate's rows: the item, its utility sums and its row list.
struct L2UL {
    int32_t item = 0;
    double iutil = 0.0;  // sum of the item's row utilities
    double rutil = 0.0;  // over the same rows, utilities of higher-ranked candidates
    double ig = 0.0;
    std::vector<int32_t> tids;  // ascending row indices
    std::vector<double> utils;  // the item's utility in each row of tids
};

// The two EUCS arrays, indexed by eucs_cell_index; both empty when off.
struct L2Eucs {
    std::vector<double> tu;            // summed row utility of the rows holding both
    std::vector<double> pair_utility;  // exactly the pair's utility
    bool on() const { return !tu.empty(); }
};

// One candidate item of one row, as the scan sorts them.
struct L2RowItem {
    int32_t rank;
    int32_t position;  // in the transaction; keeps repeated items in input order
    int32_t item;
    double utility;
};

// Everything the row scan builds, indexed by rank.
struct L2Mining {
    int64_t H = 0;
    L2Candidates candidates;
    std::vector<L2UL> lists;
    std::vector<int32_t> global_counts;  // n_cls, over the whole of y
    std::vector<int32_t> counts;         // H x n_cls
    std::vector<int32_t> support;        // H
    L2Eucs eucs;
};

// The rows, per-class counts and utility of the intersection of two lists.
struct L2Intersection {
    std::vector<int32_t> rows;
    std::vector<int32_t> counts;
    double utility = 0.0;
};

// Items of one known source column are never combined; an empty item_col or
// an id outside it puts the items in no shared column.
inline bool l2_same_column(const std::vector<int32_t>& item_col, int32_t a, int32_t b) {
    if (item_col.empty() || a < 1 || b < 1) return false;
    const std::size_t n = item_col.size();
    if (static_cast<std::size_t>(a) > n || static_cast<std::size_t>(b) > n) return false;
    return item_col[a - 1] == item_col[b - 1];
}

// Decides the pre-filter for this call (a NaN density limit leaves it on)
// and sizes both arrays to H(H - 1)/2 zero cells when it is on.
void l2_configure_eucs(const std::vector<std::vector<int32_t>>& transactions,
                       const std::vector<int32_t>& rank, int64_t H, L2Eucs& eucs);

// Adds one row's rank-sorted candidate items to both arrays.
void l2_update_eucs_for_active(const std::vector<L2RowItem>& row,
                               const std::vector<int32_t>& item_col, int64_t H, L2Eucs& eucs);

// Builds the row lists, counts and EUCS cells of the given candidates in one
// pass over the rows, then each candidate's gain. One tick per row (the
// placeholder included); false when the deadline passed during the scan.
bool l2_scan(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
             L2Candidates candidates, DeadlineTicker& ticker, L2Mining& m);

// Merge of two ascending row lists: rows, utility (outer + second per row,
// summed in row order) and class counts of the common rows.
void l2_intersect(const L2UL& outer, const L2UL& second, const std::vector<int32_t>& y,
                  int32_t n_cls, L2Intersection& out);

// Only the common rows of two lists.
void l2_intersect_rows(const L2UL& outer, const L2UL& second, std::vector<int32_t>& rows);

// 64-bit FNV-1a of the row indices as little-endian int32 bytes.
uint64_t l2_rows_key(const std::vector<int32_t>& rows);

// The de-duplication of one outer item's pairs as it runs serially: a pair
// whose rows equal those of an already accepted sibling is dropped.
class L2SiblingFilter {
public:
    void reset() {
        keys_.clear();
        accepted_.clear();
    }
    // True when `rows` (the outer item's rows met with a new second item)
    // repeat an accepted sibling's rows; otherwise the second is accepted.
    bool duplicate_or_accept(const L2Mining& m, int32_t outer_rank, int32_t second_rank,
                             const std::vector<int32_t>& rows);

private:
    std::unordered_set<uint64_t> keys_;
    std::vector<int32_t> accepted_;  // second ranks, in acceptance order
    std::vector<int32_t> scratch_;
};

// How the exact path runs. Both give the same list.
enum class L2PairPhase {
    Deterministic,     // the engine that suits the record; parallel collection
                       // above 64 candidates, serial replay
    SerialReference,   // the plain scan and row-list intersections on one thread
};

// Called with the outer rank at the start of each outer item of the pair
// phase (inside the parallel region); lets tests inject failures there.
using L2OuterProbe = std::function<void(int32_t outer_rank)>;

// The exact L = 2 miner behind mine_patterns_l2_cpp.
std::vector<PatternEntry> l2_mine_exact(const TransactionDataCpp& td,
                                        const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
                                        double G, double timeout_s, L2PairPhase phase,
                                        const L2OuterProbe& probe);

// The relaxed variants; `plain` runs the plain scan and row-list
// intersections instead of the engine that suits the record.
AugmentedPatternsResult l2_mine_relaxed_with_quota(const TransactionDataCpp& td,
                                                   const std::vector<int32_t>& y, int32_t n_cls,
                                                   int32_t K, double G,
                                                   const std::vector<int32_t>& relaxed_cols,
                                                   int32_t relaxed_quota, double timeout_s,
                                                   bool plain);
std::vector<PatternEntry> l2_mine_relaxed_v2(const TransactionDataCpp& td,
                                             const std::vector<int32_t>& y, int32_t n_cls,
                                             int32_t K, double G,
                                             const std::vector<int32_t>& relaxed_cols,
                                             double timeout_s, bool plain);

}  // namespace dalmek
