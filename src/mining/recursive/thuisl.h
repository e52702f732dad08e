// The recursive top-K high-utility itemset miner over utility lists: one scan
// builds the candidate lists, the EUCS table and the leaf statistics that
// raise the threshold; a depth-first search then joins each list with its
// later siblings, all at once through a row index of the level.
// Results accumulate in two bounded min-heaps whose array order is the
// result order.
//
// With several threads the sub-trees of the root lists run as speculative
// tasks at a threshold no higher than the serial search's at that point,
// each logging what its gates depend on; the logs are replayed in serial
// order into the heaps, and a sub-tree whose log cannot decide a gate the
// way the serial search would is run again on the replaying thread. The
// heaps therefore end exactly as the serial search leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "mining/recursive/candidate_scan.h"
#include "core/deadline.h"
#include "mining/recursive/gain_gate.h"
#include "core/pattern.h"
#include "mining/recursive/search_log.h"
#include "mining/recursive/utility_list.h"

namespace dalmek {

// The rows of one search level, row by row: for each row of the level's
// parent list (each transaction at depth 0), the lists of the level that
// hold it, in list order, with the row's position in each; and for each
// list position, its own entry and its parent row. One pass over a list's
// rows then reaches every later sibling sharing each row, so all children of
// a list are built together instead of by one merge per sibling.
struct LevelRows {
    // Written in full once sized, so left uninitialised by resize.
    using Entries = std::vector<int32_t, DefaultInitAllocator<int32_t>>;
    std::vector<int32_t> row_begin;   // per parent row, into the entries; rows + 1
    Entries entry_list;               // the list holding the entry's row
    Entries entry_pos;                // the row's position in that list
    std::vector<int64_t> list_begin;  // per list, into entry_of and row_of; lists + 1
    Entries entry_of;                 // per list position: its own entry
    std::vector<int32_t> row_of;      // per list position: its parent row; empty at depth 0

    // The parent row of position a of `list`, whose first position is at
    // at - a (at depth 0, the row itself).
    int32_t row(std::size_t at, const UL& list, std::size_t a) const {
        return row_of.empty() ? list.tids[a] : row_of[at];
    }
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

    // How the root extensions were searched: replayed from a speculative
    // log, searched live when their turn came before a thread took them, or
    // searched live because their log could not decide (or stayed
    // incomplete). For the tests and benchmarks of the parallel search.
    struct ExtensionCounts {
        int64_t replayed = 0;
        int64_t live = 0;
        int64_t undecided = 0;
        int64_t incomplete = 0;
    } extension_counts;
    // For the tests: search every root extension speculatively at the
    // starting threshold first, on the calling thread, then replay them all,
    // so every way a log can differ from the serial search is met, the same
    // way in every run.
    bool speculate_first = false;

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
    UL child_ul(const UL* parent, const UL& X, const UL& Y, bool prune) const;

    // Offers a pattern (full item list) with the list's utility and gain.
    void save(const std::vector<int32_t>& prefix_items, const UL& list);
    void save_by_ig(const std::vector<int32_t>& prefix_items, const UL& list);

    bool same_feature(int32_t a, int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<int32_t>& prefix, int32_t last,
                                         int32_t cand) const;

private:
    // How each later sibling of the extended list fares.
    enum class Sibling : char { Skipped, Pruned, Merge, Projected };
    // The merge join's bound pruning of X's children, told from the summed
    // bound terms of their common rows where a rounding margin allows.
    struct BoundEstimate {
        BoundEstimate() = default;
        // `exactness`: also find whether the estimate is exact (only the
        // speculative search's log asks).
        BoundEstimate(const UL& X, bool prune, double threshold, bool exactness);
        Sibling verdict(double common_terms, double threshold) const;
        // The thresholds at and below which the join of a child with these
        // common terms is kept, and above which it is abandoned.
        double kept_at_or_below(double common_terms) const;
        double abandoned_above(double common_terms) const;
        bool decidable = false;
        bool exact = false;  // integer terms whose every partial sum is exact
        double outside_all = 0.0;  // X's bound minus all of X's terms
        double margin = 0.0;
    };
    // What one level of the search shares among its lists, made when the
    // first list of the level passes its gates.
    struct Level {
        bool prepared = false;
        ReferenceCounts reference;  // the parent's class counts (unused at depth 0)
        GainGate::Reference gate_reference;
        LevelRows rows;
        bool projected = false;  // rows is valid
    };
    // One thread's scratch: the list being extended uses it before the
    // search recurses.
    struct Scratch {
        std::vector<int32_t> count_scratch;
        GainGate::Scratch gain;
        std::vector<int32_t> row_pos;  // per transaction: its parent row while a level is built
        std::vector<int32_t> row_cursor;
        std::vector<Sibling> siblings;         // per sibling
        std::vector<int32_t> taken_columns;    // its column and its prefix's
        std::vector<uint64_t> kept_hashes;     // row-set hashes of its kept children
        std::vector<int32_t> common_rows;      // per sibling: rows shared with it
        std::vector<double> common_bound;      // per sibling: its bound terms at those rows
        // Per sibling, where the children are counted: the child's sums, the
        // row-set hash and the class counts (n_classes_ per sibling).
        std::vector<double> child_iutil;
        std::vector<double> child_rutil;
        std::vector<uint64_t> child_hash;
        std::vector<int32_t> child_classes;
        std::vector<const double*> sibling_iu;  // per sibling: its list's entries
        std::vector<const double*> sibling_ru;
        std::vector<double> sibling_utility;    // per uniform sibling: its one utility
        std::vector<int32_t> projected_slot;   // per projected sibling: its child
        std::vector<int32_t> kept_siblings;    // per kept child: its sibling
        std::vector<std::pair<std::size_t, UL*>> wanted;  // children whose rows are written
        std::vector<double> kept_at_or_below;  // per sibling: its join's bound interval
        std::vector<double> abandoned_above;
    };
    // Where the lists of a level stand in a speculative task's log: the
    // level's block and each list's position in it (at depth 0, whose lists
    // are the roots, no block: a list's position is its index).
    struct LevelNodes {
        uint32_t begin = 0;
        const std::vector<int32_t>* positions = nullptr;
        int32_t position(std::size_t list) const {
            return positions == nullptr ? static_cast<int32_t>(list) : (*positions)[list];
        }
    };
    class LiveSearch;
    class SpecSearch;
    class Replay;
    class TaskBoard;
    struct ParallelRun;

    // The search: the save phase of a level, then each list's extension.
    template <class Search>
    void save_level(Search& search, std::vector<int32_t>& items,
                    const std::vector<const UL*>& lists);
    template <class Search>
    void explore(Search& search, const std::vector<int32_t>& prefix,
                 const std::vector<const UL*>& lists, const std::vector<int32_t>& y,
                 int32_t depth, const UL* parent, const LevelNodes& nodes);
    template <class Search>
    void extend(Search& search, std::vector<int32_t>& items, const std::vector<const UL*>& lists,
                std::size_t i, const std::vector<int32_t>& y, int32_t depth, const UL* parent,
                Level& level, const LevelNodes& nodes);
    template <class Search>
    std::vector<UL> extensions_of(Search& search, const std::vector<int32_t>& items,
                                  int32_t depth, const std::vector<const UL*>& lists,
                                  std::size_t i, bool relaxed, double T, const Level& level,
                                  const std::vector<int32_t>& y, const UL* parent,
                                  const LevelNodes& nodes, uint32_t& block,
                                  std::vector<int32_t>& kept_positions);
    void prepare_level(Level& level, Scratch& scratch, const std::vector<const UL*>& lists,
                       const std::vector<int32_t>& y, const UL* parent) const;
    bool build_level_rows(Scratch& scratch, const std::vector<const UL*>& lists,
                          const UL* parent, LevelRows& rows) const;
    // Whether a level's children are counted: their sums, row-set hashes
    // and class counts taken in one pass over the extended list's rows,
    // their rows written only where the search needs them.
    bool counts_children(const Level& level) const;
    // Children whose gain a pass over the rows counts class by class: their
    // class counts are summed in that pass.
    static constexpr int32_t kCountedClasses = 16;
    double count_common_rows(Scratch& scratch, const std::vector<const UL*>& lists,
                             std::size_t i, const LevelRows& rows) const;
    void count_children(Scratch& scratch, const std::vector<const UL*>& lists, std::size_t i,
                        const LevelRows& rows, const UL* parent,
                        const std::vector<int32_t>& y) const;
    static void clear_child_counts(Scratch& scratch, std::size_t n, std::size_t i,
                                   std::size_t n_cls);
    // count_common_rows and count_children of every sibling of a root at
    // once, where the root lists are uniform: each row's remaining
    // utilities are summed again from its later candidates, so the pass
    // reads only the rows.
    double count_root_children(Scratch& scratch, const std::vector<const UL*>& lists,
                               std::size_t i, const LevelRows& rows,
                               const std::vector<int32_t>& y) const;
    std::vector<UL> project_children(Scratch& scratch, const std::vector<const UL*>& lists,
                                     std::size_t i, const LevelRows& rows,
                                     const UL* parent) const;
    // Writes the rows of the children of lists[i] with lists[j] for each
    // (j, child) of `wanted`, ascending j, from one pass over its rows.
    void write_children(Scratch& scratch, const std::vector<const UL*>& lists, std::size_t i,
                        const LevelRows& rows, const UL* parent,
                        const std::vector<std::pair<std::size_t, UL*>>& wanted) const;
    // child_ul at threshold T; `lowest_bound`, when given, receives the
    // lowest bound the pruning tested (+infinity when it tested none).
    UL join(const UL* parent, const UL& X, const UL& Y, bool prune, double T,
            double* lowest_bound) const;
    bool keeps_gain(Scratch& scratch, UL& child, bool relaxed, double T,
                    const ReferenceCounts& reference, const GainGate::Reference& gate_reference,
                    const std::vector<int32_t>& y) const;
    // The gain gate on a counted child, from its class counts: the exact gain.
    bool keeps_counted_gain(Scratch& scratch, UL& child, int64_t n_rows, const int32_t* classes,
                            const ReferenceCounts& reference) const;
    double root_gain(Scratch& scratch, const UL& list, const GainGate::Reference& every_row,
                     const std::vector<int32_t>& y) const;
    void raise_threshold(const std::vector<UL>& lists, const std::vector<int32_t>& order,
                         const LeafMaps& leaves, const std::vector<int32_t>& y);
    // The search from the root lists, on as many threads as the work gets:
    // the first extensions on the calling thread, the rest as tasks from
    // position `first` on (in serial order) on a team of `team`.
    void search_roots(const std::vector<UL>& lists, const std::vector<int32_t>& y);
    void search_tasks(int team, const std::vector<const UL*>& roots, Level& level,
                      const std::vector<int32_t>& y, int64_t first);
    void prepare_scratch(Scratch& scratch) const;
    // One thread's scratch per list of the level it extends (the root level
    // is the largest), with the children's counts where they are counted and
    // the speculative search's bound intervals when `logs`. Kept in step
    // with the per-sibling members of Scratch.
    uint64_t scratch_bytes_per_list(bool logs) const;
    // One thread's row tables (row_pos, row_cursor), 0 where none are made.
    uint64_t row_table_bytes() const;
    // The team for `tasks` root extensions of `lists` root lists (1: serial).
    int search_team(std::size_t lists, int64_t tasks) const;
    // Offers a ready entry to the utility heap, or the gain heap, as save does.
    void offer_entry(PatternEntry entry, bool by_ig);
    // The gate on a list before it is extended, at threshold T.
    bool extension_gate(double iutil, double rutil, double ig, bool x_relaxed,
                        bool prefix_relaxed, double T) const;
    // Whether the save phase offers a list, at threshold T.
    bool offered(bool root_relaxed, double iutil, double ig, double T) const;
    [[noreturn]] static void throw_timeout();
    bool column_usable(int32_t item) const;
    bool is_relaxed(int32_t item) const;
    // The EUCS cell of the pair, when the table has one for it.
    bool eucs_cell(int32_t a, int32_t b, double& cell) const;

    DeadlineTicker ticker_{deadline};
    ReferenceCounts all_rows_;  // class counts of every row of y
    int32_t maxlen_ = 99;
    int32_t n_classes_ = 0;  // width of the class-count tables
    std::vector<char> relaxed_;  // per item id 0 .. item count
    GainGate gain_gate_;
    bool projectable_ = false;  // every root list has strictly ascending rows
    // Every root list has one utility in all its rows (as in a prepared
    // table): a row's remaining utilities follow from its candidates alone.
    bool uniform_roots_ = false;
    std::size_t n_rows_ = 0;
    Scratch scratch_;  // the calling thread's
    // The root level's rows as the scan indexed them (ScanTargets::root_rows),
    // taken by the root level when it is prepared; empty where not indexed.
    mutable LevelRows root_rows_;
};

}  // namespace dalmek
