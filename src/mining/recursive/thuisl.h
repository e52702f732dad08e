// The recursive top-K high-utility itemset miner over utility lists: one scan
// builds the candidate lists, the EUCS table and the leaf statistics that
// raise the threshold; a depth-first search then joins each list with its
// later siblings, all at once through a row index of the level.
// Results accumulate in two bounded min-heaps whose array order is the
// result order.
//
// With several threads the sub-trees of the root lists (split into the
// sub-trees below them where large) run as speculative tasks at a threshold
// no higher than the serial search's at that point, each logging what its
// gates depend on; the logs are replayed in serial order into the heaps,
// and a sub-tree whose log cannot decide a gate the way the serial search
// would is run again on the replaying thread. The heaps therefore end
// exactly as the serial search leaves them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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

// For the tests and benchmarks of the parallel search only (the drivers
// attach none): how the search runs, and what it reports back.
struct SearchProbe {
    // Search every root extension speculatively at the starting threshold
    // first, on the calling thread, split wherever a task's first level holds
    // two lists or more, then replay them all, so every way a log can differ
    // from the serial search is met, the same way in every run.
    bool speculate_first = false;
    // How the root extensions were searched: replayed from a speculative
    // log, searched live when their turn came before a thread took them, or
    // searched live because their log could not decide (or stayed
    // incomplete).
    struct ExtensionCounts {
        int64_t replayed = 0;
        int64_t live = 0;
        int64_t undecided = 0;
        int64_t incomplete = 0;
    } extensions;
    // Extensions below a root searched as tasks of their own (split from it).
    int64_t split_tasks = 0;
    // The root lists were made compact (CompactRoots).
    bool compact_roots = false;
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

    // Fills both heaps. Throws DeadlinePassed("mining_timeout") when the
    // deadline passes; the heaps then hold what was found so far. One call
    // per miner.
    void mine(const std::vector<std::vector<int32_t>>& transactions,
              const std::vector<double>& item_twu, const std::vector<int32_t>& y, int32_t n_cls,
              const std::vector<int32_t>& item_col_in, const std::vector<double>& item_iu_in,
              const std::vector<std::vector<double>>& transaction_utils);

    // Offers a pattern (full item list) with the list's utility and gain.
    void save(const std::vector<int32_t>& prefix_items, const UL& list);
    void save_by_ig(const std::vector<int32_t>& prefix_items, const UL& list);

    bool same_feature(int32_t a, int32_t b) const;

    // The tests' probe of the parallel search (SearchProbe); null by default.
    void attach_probe(SearchProbe* probe) { probe_ = probe; }

private:
    // How each later sibling of the extended list fares.
    enum class Sibling : char { Skipped, Pruned, Merge, Projected };
    // The merge join's bound pruning of X's children, told from the summed
    // bound terms of their common rows where a rounding margin allows.
    struct BoundEstimate {
        BoundEstimate() = default;
        // `exactness`: also find whether the estimate is exact (only the
        // speculative search's log asks).
        // `terms`, where given: X's terms, summed by the scan (a compact root).
        BoundEstimate(const UL& X, bool prune, double threshold, bool exactness,
                      const RootBoundTerms* terms = nullptr);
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
    // What one level of the search shares among its lists, prepared once
    // before its first extension and only read by them.
    struct Level {
        ReferenceCounts reference;  // the parent's class counts (unused at depth 0)
        GainGate::Reference gate_reference;
        LevelRows rows;
        bool projected = false;  // rows is valid
    };
    // Children whose gain a pass over the rows counts class by class: their
    // class counts are summed in that pass.
    static constexpr int32_t kCountedClasses = 16;
    // What count_root_children sums for one later sibling of a root, kept
    // together so that each of the pass's additions touches one record:
    // the sibling's utility (read), its child's sums and the child's rows by
    // class, the last slot for rows of no class.
    template <int kClasses>
    struct RootChild {
        double utility = 0.0;
        double bound = 0.0;  // the root's bound terms at the common rows
        double iutil = 0.0;
        double rutil = 0.0;
        uint64_t hash = 0;
        int32_t rows[kClasses + 1] = {};
    };
    // The same for a compact root (CompactRoots), whose children's utilities
    // follow from their rows.
    template <int kClasses>
    struct CompactChild {
        double bound = 0.0;
        double rutil = 0.0;
        uint64_t hash = 0;
        double tu = 0.0;  // the common rows' utility sums: X's EUCS cell with the sibling
        int32_t rows[kClasses + 1] = {};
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
        std::vector<double> common_tu;         // per sibling of a compact root: its EUCS cell
        // Per sibling, where the children are counted: the child's sums, the
        // row-set hash and the class counts (n_classes_ per sibling).
        std::vector<double> child_iutil;
        std::vector<double> child_rutil;
        std::vector<uint64_t> child_hash;
        std::vector<int32_t> child_classes;
        std::vector<const double*> sibling_iu;  // per sibling: its list's entries
        std::vector<const double*> sibling_ru;
        // Per sibling of a root, by the class counts' room (count_root_children).
        std::vector<RootChild<2>> root_children_2;
        std::vector<RootChild<4>> root_children_4;
        std::vector<RootChild<8>> root_children_8;
        std::vector<RootChild<kCountedClasses>> root_children_16;
        std::vector<CompactChild<2>> compact_children_2;
        std::vector<CompactChild<4>> compact_children_4;
        std::vector<CompactChild<8>> compact_children_8;
        std::vector<CompactChild<kCountedClasses>> compact_children_16;
        std::vector<double> child_iu;          // per child write_compact_children writes
        UL expanded_root;                      // the extended compact root, with its entries
        int32_t expanded_item = 0;             // whose list that is (0: none)
        std::vector<int32_t> projected_slot;   // per projected sibling: its child, or -1
        // Per child write_children writes (projected_slot: its place): where
        // its next entry goes, its sibling's entries, and its sums and
        // row-set hash so far, read until the next write.
        struct alignas(64) ChildCursor {
            int32_t* tids;
            double* iu;
            double* ru;
            const double* sibling_iu;
            const double* sibling_ru;
            double iutil;
            double rutil;
            uint64_t hash;
        };
        std::vector<ChildCursor> cursors;
        ListPool lists;  // the rows of dropped children, for the next ones
        // The row indexes and the zeroed class counts of finished small
        // levels, for the next ones (retire_level), and the capacity they
        // hold in bytes.
        std::vector<LevelRows> spare_rows;
        std::vector<std::vector<int32_t>> spare_counts;
        uint64_t spare_bytes = 0;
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
        // The lists are nodes of the log of the task this one was split
        // from: the block of their extension is this log's first.
        bool above = false;
        int32_t position(std::size_t list) const {
            return positions == nullptr ? static_cast<int32_t>(list) : (*positions)[list];
        }
    };
    // One level of the search as its save phase and extensions read it.
    struct LevelView {
        const std::vector<const UL*>& lists;
        std::vector<int32_t> items;  // the prefix, then a slot for a list's own item
        const UL* parent;            // the prefix's list; null at depth 0
        int32_t depth;               // the prefix's length
        bool prefix_relaxed;         // the prefix starts with a relaxed root
        const std::vector<int32_t>& y;
        LevelNodes nodes;            // where the lists stand in a speculative task's log
        const Level* shared;         // set once prepared, before the first extension
    };
    // What the steps of one list's extension share, fixed before the first.
    struct Extension {
        std::size_t i = 0;  // the extended list's position in the level
        double T = 0.0;     // the threshold of every gate of the extension
        bool relaxed = false;  // a relaxed root or prefix: no pruning, no EUCS cells
        const LevelRows* rows = nullptr;  // the level's rows, when indexed
        const ReferenceCounts* reference = nullptr;  // what the children's gains are against
        const CompactRoots* compact = nullptr;  // the root level of compact roots
        bool counted = false;          // the children are counted (counts_children)
        bool counted_at_once = false;  // with their common rows, by count_root_children
    };
    // A child of the extended list on its way through the gates.
    struct Child {
        explicit Child(int32_t item) : list(item) {}
        UL list;
        uint64_t hash = 0;  // of its row set
        bool lazy = false;  // counted: its rows are written only where they are read
        // The lowest bound its join's pruning tested, where the search asks.
        double lowest_bound = std::numeric_limits<double>::infinity();
    };
    class LiveSearch;
    class SpecSearch;
    class Replay;
    class TaskBoard;
    struct ParallelRun;
    struct SplitLevel;

    // The search, written once for the live and the speculative search
    // (thuisl_search.h), whose logging hooks the live one leaves empty.
    // A level is opened (its save phase), then each list is extended, the
    // last but one first; a speculative task may hand its first level's
    // extensions over to tasks of their own instead (SplitLevel).
    // The save phase and the level prepared for its extensions; false when
    // no list of it extends.
    template <class Search>
    bool open_level(Search& search, LevelView& view, Level& level);
    template <class Search>
    void save_level(Search& search, LevelView& view);
    template <class Search>
    void extend_all(Search& search, LevelView& view);
    // The extension of lists[i]: its gate, its children, the level below.
    template <class Search>
    void extend(Search& search, LevelView& view, std::size_t i);
    // The children of lists[i] that pass the column, gain and EUCS gates,
    // the first of each row set; the speculative search logs every child
    // that passes its gain gate into `block`, in sibling order.
    template <class Search>
    std::vector<UL> children_of(Search& search, const LevelView& view, const Extension& ext,
                                typename Search::Block& block);
    // Marks each later sibling with how its join goes (Sibling), or
    // Skipped where a gate fails; the speculative search notes the
    // thresholds its join's bound and EUCS cell keep it at.
    template <class Search>
    void gate_siblings(Search& search, const LevelView& view, const Extension& ext,
                       const BoundEstimate& bound);
    // The children the gain gate and the de-duplication keep, in sibling
    // order; the speculative search logs each that passes its gain gate.
    template <class Search>
    std::vector<UL> keep_children(Search& search, const LevelView& view, const Extension& ext,
                                  std::vector<UL>& projected, typename Search::Block& block);
    // The child with sibling j, from its counts, the projection or a merge
    // join; false when it is empty or fails its gain gate.
    template <class Search>
    bool make_child(Search& search, const LevelView& view, const Extension& ext, std::size_t j,
                    std::vector<UL>& projected, Child& child) const;
    // The position among `kept` of the child with the rows of `child`, or
    // kept.size(); the rows of counted children are written where compared.
    std::size_t duplicate_of(Scratch& scratch, const LevelView& view, const Extension& ext,
                             std::vector<UL>& kept, std::size_t j, Child& child) const;
    Extension extension_of(const LevelView& view, std::size_t i, double T) const;
    // The gate on X, a list of the level, before it is extended at threshold T.
    bool extends(const LevelView& view, const UL& X, double T) const {
        return extension_gate(X.iutil, X.rutil, X.ig, relaxed_root(view, X), view.prefix_relaxed,
                              T);
    }
    bool relaxed_root(const LevelView& view, const UL& X) const {
        return view.depth == 0 && is_relaxed(X.item);
    }
    // Whether the level's row index settles the join with sibling j: no
    // common row (Skipped), the bound estimate's verdict, or Merge without
    // an index; `kept_at_or_below` and `abandoned_above` receive the
    // thresholds that verdict holds for.
    Sibling row_verdict(const Scratch& scratch, const Extension& ext, const BoundEstimate& bound,
                        std::size_t j, double& kept_at_or_below,
                        double& abandoned_above) const;
    // The EUCS gate on X with Y at T; narrows the two thresholds to the cell.
    bool eucs_passes(const UL& X, const UL& Y, double T, double& kept_at_or_below,
                     double& abandoned_above) const;
    // The columns a sibling must not share: X's and its prefix's.
    void take_columns(Scratch& scratch, const LevelView& view, const UL& X) const;
    bool column_taken(const Scratch& scratch, const UL& Y) const;
    std::vector<UL> gather_children(Scratch& scratch, const LevelView& view,
                                    const Extension& ext) const;
    // Writes the rows of a counted child where they are still unwritten.
    void write_rows(Scratch& scratch, const LevelView& view, const Extension& ext, std::size_t j,
                    UL& child) const;
    // The rows of the kept counted children that the next level may join.
    void write_kept_rows(Scratch& scratch, const LevelView& view, const Extension& ext,
                         std::vector<UL>& kept) const;
    void prepare_level(Level& level, Scratch& scratch, const LevelView& view) const;
    bool build_level_rows(Scratch& scratch, const std::vector<const UL*>& lists,
                          const UL* parent, LevelRows& rows) const;
    // Keeps the row index and the class counts of a finished level for the
    // next levels, where they are small.
    static void retire_level(Scratch& scratch, Level& level);
    // Whether a level's children are counted: their sums, row-set hashes
    // and class counts taken in one pass over the extended list's rows,
    // their rows written only where the search needs them.
    bool counts_children(const Level& level) const;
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
    // count_root_children with room for kClasses classes, summing into
    // `records` (one per list).
    template <int kClasses>
    double count_root_children_as(Scratch& scratch, std::vector<RootChild<kClasses>>& records,
                                  const std::vector<const UL*>& lists, std::size_t i,
                                  const LevelRows& rows, const std::vector<int32_t>& y) const;
    // A root's child records (RootChild or CompactChild) as the rest of the
    // search reads them: common rows, bound terms, rutil, hash and class
    // counts. Returns the largest bound of a child with common rows.
    template <class Record>
    double publish_root_children(Scratch& scratch, const std::vector<Record>& records,
                                 std::size_t i) const;
    // Fetches the compact rows of a list's entry a + kRowsAhead ahead.
    void fetch_compact_rows_ahead(const std::vector<int32_t>& tids, std::size_t a) const;
    // count_root_children (or count_compact_common_rows, with more classes
    // than counted) of a compact root: each row's candidates after it are
    // read from its compact row, the last first.
    double count_compact_children(Scratch& scratch, const std::vector<const UL*>& lists,
                                  std::size_t i, const std::vector<int32_t>& y) const;
    // count_common_rows of a compact root, whose children are then projected.
    double count_compact_common_rows(Scratch& scratch, const std::vector<const UL*>& lists,
                                     std::size_t i) const;
    template <int kClasses>
    double count_compact_children_as(Scratch& scratch,
                                     std::vector<CompactChild<kClasses>>& records,
                                     const std::vector<const UL*>& lists, std::size_t i,
                                     const std::vector<int32_t>& y) const;
    // The utility of the child of compact root i with sibling j, from its
    // common rows: the row utility summed once per row, as its rows sum it.
    double compact_child_utility(std::size_t i, std::size_t j, int64_t rows) const;
    // The utility of each entry of that child: the two candidates' utilities
    // less the parent's, as the join adds them.
    double compact_entry_utility(std::size_t i, std::size_t j) const;
    std::vector<UL> project_children(Scratch& scratch, const LevelView& view,
                                     const Extension& ext) const;
    // Writes the children of `wanted` (write_children) at the extension's level.
    void write_level_children(Scratch& scratch, const LevelView& view, const Extension& ext,
                              const std::vector<std::pair<std::size_t, UL*>>& wanted) const;
    // write_children for compact root i.
    void write_compact_children(Scratch& scratch, const std::vector<const UL*>& lists,
                                std::size_t i,
                                const std::vector<std::pair<std::size_t, UL*>>& wanted) const;
    // The compact root of rank i with its entries' utilities and remaining
    // utilities, as the scan would have listed them.
    UL expand_compact_root(const UL& list, std::size_t i) const;
    // The utility of `list` in its row at position a: its entry's, or its
    // item's for a compact root.
    double entry_utility(const UL& list, std::size_t a) const {
        return list.iu.empty() ? item_utility(list.item) : list.iu[a];
    }
    double item_utility(int32_t item) const {
        return item_iu != nullptr ? (*item_iu)[static_cast<std::size_t>(item) - 1] : 0.0;
    }
    // Places each child of `wanted` at projected_slot (-1 for the other
    // siblings after i), sizes its rows by its common rows and opens its
    // cursor, with its sibling's entries where `sibling_entries`.
    void open_child_cursors(Scratch& scratch, const std::vector<const UL*>& lists, std::size_t i,
                            const std::vector<std::pair<std::size_t, UL*>>& wanted,
                            bool sibling_entries) const;
    // Writes the rows of the children of lists[i] with lists[j] for each
    // (j, child) of `wanted`, ascending j, from one pass over its rows.
    void write_children(Scratch& scratch, const std::vector<const UL*>& lists, std::size_t i,
                        const LevelRows& rows, const UL* parent,
                        const std::vector<std::pair<std::size_t, UL*>>& wanted) const;
    // The list of prefix + X.item + Y.item from two extensions of one prefix
    // and the prefix's own list (null at depth 0). With `prune`, the join is
    // abandoned (empty list) once the bound of X falls below the threshold
    // T. `lowest_bound`, when given, receives the lowest bound the pruning
    // tested (+infinity when it tested none).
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
    void search_tasks(int team, const LevelView& roots, int64_t first);
    void prepare_scratch(Scratch& scratch) const;
    bool speculates_first() const { return probe_ != nullptr && probe_->speculate_first; }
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
    // Where the roots are compact, the EUCS table's rows are summed when the
    // search first reads them: a root's as its children are counted, any
    // other from its list's rows. Each cell adds its rows' utility sums in
    // ascending row order, as a scan would.
    struct EucsRows {
        enum State : uint8_t { kEmpty, kWriting, kReady };
        bool lazy = false;
        double* table = nullptr;                        // eucs's cells
        std::unique_ptr<std::atomic<uint8_t>[]> state;  // per rank: its row's State
        std::vector<int32_t> column;                    // per rank: its column, or -1
    };
    void start_eucs_rows(const std::vector<UL>& lists);
    void stop_eucs_rows();
    bool eucs_row_ready(int32_t rank) const {
        return !eucs_rows_.lazy ||
               eucs_rows_.state[rank].load(std::memory_order_acquire) == EucsRows::kReady;
    }
    void sum_eucs_row(int32_t rank) const;
    // Row `rank` of the table from sum(z), the cell with each later rank z,
    // unless another thread writes it, which is then waited for; cells of
    // one column stay zero.
    template <class Sum>
    void publish_eucs_row(int32_t rank, Sum sum) const;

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
    SearchProbe* probe_ = nullptr;
    // The root level's rows as the scan indexed them (ScanTargets::root_rows),
    // taken by the root level when it is prepared; empty where not indexed.
    mutable LevelRows root_rows_;
    // The root lists' rows as the scan left them where it made them compact.
    CompactRoots compact_;
    mutable EucsRows eucs_rows_;
    const std::vector<UL>* root_lists_ = nullptr;  // while EUCS rows are summed lazily
};

}  // namespace dalmek
