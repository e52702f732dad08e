// The recursive top-K high-utility itemset miner over utility lists: one scan
// builds the candidate lists, the EUCS table and the leaf statistics that
// raise the threshold; a depth-first search then joins each list with its
// later siblings, all at once through a row index of the level.
// Results accumulate in two bounded min-heaps whose array order is the
// result order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "mining/candidate_scan.h"
#include "mining/deadline.h"
#include "mining/gain_gate.h"
#include "mining/pattern.h"
#include "mining/utility_list.h"

namespace dalmek {

// The rows of one search level, row by row: for each row of the level's
// parent list (each transaction at depth 0), the lists of the level that
// hold it, in list order, with the row's position in each; and for each
// list position, its own entry and its parent row. One pass over a list's
// rows then reaches every later sibling sharing each row, so all children of
// a list are built together instead of by one merge per sibling.
struct LevelRows {
    std::vector<int32_t> row_begin;   // per parent row, into the entries; rows + 1
    std::vector<int32_t> entry_list;  // the list holding the entry's row
    std::vector<int32_t> entry_pos;   // the row's position in that list
    std::vector<int64_t> list_begin;  // per list, into entry_of and row_of; lists + 1
    std::vector<int32_t> entry_of;    // per list position: its own entry
    std::vector<int32_t> row_of;      // per list position: its parent row
};

class THUIsl {
public:
    THUIsl(int32_t K, int32_t L, double G);
    THUIsl(const THUIsl&) = delete;
    THUIsl& operator=(const THUIsl&) = delete;

    int32_t K;
    int32_t L;  // -1 = up to 99 items
    double G;
    double threshold = 0.0;  // set by the driver, only ever raised
    std::vector<PatternEntry> heap;  // min-heap on utility
    bool eucs_on = false;
    int32_t eucs_n = 0;
    std::vector<int32_t> eucs_index;  // per item id 0 .. item count: rank or -1
    EucsTable eucs;
    const std::vector<int32_t>* item_col = nullptr;  // borrowed, may be null
    const std::vector<double>* item_iu = nullptr;
    const std::vector<std::vector<double>>* row_utils = nullptr;
    std::vector<int32_t> relaxed_cols;
    std::vector<PatternEntry> ig_heap;  // min-heap on ig, relaxed roots only
    double ig_threshold = -std::numeric_limits<double>::infinity();
    Deadline deadline;  // the driver assigns it before mine()

    // Fills both heaps. Throws std::runtime_error("mining_timeout") when the
    // deadline passes; the heaps then hold what was found so far. One call
    // per miner.
    void mine(const std::vector<std::vector<int32_t>>& transactions,
              const std::vector<double>& item_twu, const std::vector<int32_t>& y, int32_t n_cls,
              const std::vector<int32_t>& item_col_in, const std::vector<double>& item_iu_in,
              const std::vector<std::vector<double>>& transaction_utils);

    // The list of prefix + X.item + Y.item from two extensions of one prefix
    // and the prefix's own list (null at depth 0). With `prune`, the join is
    // abandoned (empty list) once the bound of X falls below the threshold.
    UL child_ul(const UL* parent, const UL& X, const UL& Y, bool prune) const;

    // Offers a pattern (full item list) with the list's utility and gain.
    void save(const std::vector<int32_t>& prefix_items, const UL& list);
    void save_by_ig(const std::vector<int32_t>& prefix_items, const UL& list);

    bool same_feature(int32_t a, int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<int32_t>& prefix, int32_t last,
                                         int32_t cand) const;

private:
    void explore(const std::vector<int32_t>& prefix, const std::vector<const UL*>& lists,
                 const std::vector<int32_t>& y, int32_t depth, const UL* parent);
    // How each later sibling of the extended list fares.
    enum class Sibling : char { Skipped, Pruned, Merge, Projected };
    // The merge join's bound pruning of X's children, told from the summed
    // bound terms of their common rows where a rounding margin allows.
    struct BoundEstimate {
        BoundEstimate() = default;
        BoundEstimate(const UL& X, bool prune, double threshold);
        Sibling verdict(double common_terms, double threshold) const;
        bool decidable = false;
        double outside_all = 0.0;  // X's bound minus all of X's terms
        double margin = 0.0;
    };
    std::vector<UL> extensions_of(const std::vector<int32_t>& prefix,
                                  const std::vector<const UL*>& lists, std::size_t i,
                                  bool relaxed, const ReferenceCounts& reference,
                                  const GainGate::Reference& gate_reference,
                                  const LevelRows* rows, const std::vector<int32_t>& y,
                                  const UL* parent);
    bool build_level_rows(const std::vector<const UL*>& lists, const UL* parent,
                          LevelRows& rows);
    double count_common_rows(const std::vector<const UL*>& lists, std::size_t i,
                             const LevelRows& rows);
    std::vector<UL> project_children(const std::vector<const UL*>& lists, std::size_t i,
                                     const LevelRows& rows, const UL* parent);
    double root_gain(const UL& list, const GainGate::Reference& every_row,
                     const std::vector<int32_t>& y);
    bool keeps_gain(UL& child, bool relaxed, const ReferenceCounts& reference,
                    const GainGate::Reference& gate_reference, const std::vector<int32_t>& y);
    void raise_threshold(const std::vector<UL>& lists, const std::vector<int32_t>& order,
                         const LeafMaps& leaves, const std::vector<int32_t>& y);
    void check_deadline() {
        if (ticker_.tick()) throw_timeout();
    }
    [[noreturn]] static void throw_timeout();
    void check_deadline_steps(std::size_t steps);
    bool column_usable(int32_t item) const;
    bool is_relaxed(int32_t item) const;
    bool eucs_allows(int32_t a, int32_t b) const;

    DeadlineTicker ticker_{deadline};
    ReferenceCounts all_rows_;  // class counts of every row of y
    int32_t maxlen_ = 99;
    int32_t n_classes_ = 0;  // width of the class-count tables
    std::vector<char> relaxed_;  // per item id 0 .. item count
    std::vector<int32_t> count_scratch_;
    GainGate gain_gate_;
    bool projectable_ = false;  // every root list has strictly ascending rows
    std::size_t n_rows_ = 0;
    std::vector<int32_t> row_pos_;  // per transaction: its parent row while a level is built
    std::vector<int32_t> row_cursor_;
    // Scratch of the list being extended (used before the search recurses).
    std::vector<Sibling> siblings_;         // per sibling
    std::vector<int32_t> taken_columns_;    // its column and its prefix's
    std::vector<uint64_t> kept_hashes_;     // row-set hashes of its kept children
    std::vector<int32_t> common_rows_;      // per sibling: rows shared with it
    std::vector<double> common_bound_;      // per sibling: its bound terms at those rows
    std::vector<int32_t> projected_slot_;   // per projected sibling: its child
};

}  // namespace dalmek
