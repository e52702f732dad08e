// The recursive miner's one scan of the transactions. Each row's candidates,
// in rank order, fill the candidates' utility lists (row, utility, remaining
// utility), the EUCS table (the row's candidate utility sum added to the cell
// of every pair of different candidates from different columns) and the leaf
// statistics (runs of consecutive ranks ending at each rank).
//
// With several threads the rows are sorted and the lists written by row
// blocks, each at the list positions its predecessors leave it; then each
// rank's EUCS row and leaf map are filled by the one rank chunk owning it,
// over the rank's rows in ascending order. Every sum is therefore added in
// the order of the serial scan, whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "mining/recursive/utility_list.h"

namespace dalmek {

struct LevelRows;

// Statistics of one run of consecutive candidate ranks s .. e (a leaf).
struct LeafInfo {
    double utility = 0.0;
    int32_t support = 0;
    std::vector<int32_t> counts;  // per class; created on the first valid label
};
// One map per end rank e, keyed by the start rank s.
using LeafMap = std::pmr::unordered_map<int32_t, LeafInfo>;
using LeafMaps = std::vector<LeafMap>;

// The leaf maps of one call and the arenas their nodes come from: dense rows
// create tens of millions of leaves, and freeing them one by one would
// overshoot a deadline. The arenas are declared first, so they outlive the
// maps.
struct LeafTables {
    std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> arenas;
    LeafMaps maps;
};

// An allocator whose resize leaves trivial elements uninitialised, so that
// the EUCS table is first written by the threads that own its rows rather
// than zeroed on the calling thread beforehand.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// The triangular EUCS table, row-major (eucs_cell_index).
using EucsTable = std::vector<double, DefaultInitAllocator<double>>;

// Asks for huge pages under a large table not yet written: passes that
// read it at random rows then miss the TLB far less. A hint only.
void advise_huge_pages(void* data, std::size_t bytes);

// What the scan reads. The utility of position p of row r for item x is
// row_utils[r][p] where that exists, else item_iu[x - 1] where item_iu is set,
// else 0. Labels are the miner's ranked labels (-1 or beyond the end: no class).
struct ScanSources {
    const std::vector<std::vector<int32_t>>& transactions;
    const std::vector<int32_t>& rank;  // per item id 0 .. item count: rank, or -1
    const std::vector<int32_t>& labels;
    int32_t n_classes;
    const std::vector<double>* item_iu;                  // may be null
    const std::vector<std::vector<double>>* row_utils;  // may be null
    const std::vector<int32_t>* item_col;               // may be null
};

// What BoundEstimate reads of a root list's entries, summed in row order:
// the terms iu + ru, their magnitudes while every term is integral, and
// whether all are non-negative and integral.
struct RootBoundTerms {
    double sum = 0.0;
    double magnitude = 0.0;
    bool non_negative = true;
    bool integral = true;
};

// The root lists of a table whose every candidate has one utility in all its
// rows, finite and not negative (as in a table from prepare_transactions):
// the lists keep only their rows and sums, and each row its candidates in
// rank order, from which the utility of an entry (its candidate's) and its
// remaining utility (the sum of the utilities after it, the last first, as
// the scan adds them) follow. A list's entries would take 20 bytes each; a
// candidate in a row takes 2 here.
struct CompactRoots {
    using Rank = int16_t;
    static constexpr std::size_t kMaxRanks = 32767;

    bool active = false;            // the scan made the lists compact
    std::vector<double> utility;    // per rank
    std::vector<RootBoundTerms> terms;  // per rank
    std::vector<Rank, DefaultInitAllocator<Rank>> ranks;  // per row, its candidates' ranks ascending
    std::vector<int64_t> row_begin;  // per row, into ranks; rows + 1
    // Per row, where there is an EUCS table: its candidates' utility sum, as
    // the table's cells add them.
    std::vector<double> row_utility;

    const Rank* row(int32_t t) const { return ranks.data() + row_begin[static_cast<std::size_t>(t)]; }
    int64_t row_size(int32_t t) const {
        const auto r = static_cast<std::size_t>(t);
        return row_begin[r + 1] - row_begin[r];
    }
    // The remaining utility of rank x in row t, which holds it: the
    // utilities of the row's candidates after x, summed from the last.
    double remaining(int32_t t, Rank x) const {
        const Rank* r = row(t);
        double sum = 0.0;
        for (int64_t k = row_size(t) - 1; r[k] != x; --k) sum += utility[static_cast<std::size_t>(r[k])];
        return sum;
    }
};

// What the scan fills, besides the lists (one per rank, empty, items set).
struct ScanTargets {
    EucsTable* eucs = nullptr;     // the triangular table, or null
    std::size_t eucs_cells = 0;    // its size; the scan sizes it and writes every cell
                                   // (but see `compact`)
    LeafTables* leaves = nullptr;  // empty tables to fill, or null for none
    std::size_t leaf_limit = 0;    // longest run recorded, in items
    bool leaf_counts = false;      // class counts per leaf
    // Called once per list, with its rows and sums in, on the thread that
    // summed it (thread numbers below omp_get_max_threads()), while its rows
    // are still in that thread's cache. May be empty.
    std::function<void(UL& list, int thread)> finish_list;
    // Where set, and where every row holds at most one candidate of each
    // column and the EUCS table is summed by columns: receives the index of
    // the root level the search would build (LevelRows at depth 0, from the
    // lists in rank order); left as it is elsewhere.
    LevelRows* root_rows = nullptr;
    // Where set, and where every candidate has one utility in all its rows,
    // finite and not negative, no row repeats a candidate and the ranks fit a
    // CompactRoots::Rank: the lists get their rows and sums only, and
    // `compact` the rest (active; root_rows is then left as it is). The EUCS
    // table is then only sized, its cells zero, for the search to sum from
    // the compact rows. Left inactive elsewhere.
    CompactRoots* compact = nullptr;
};

// Scans every row. Each list gets its rows ascending with the sums that
// appending them row by row gives (entries in row order, sums in that order);
// each EUCS cell and leaf gets its rows' contributions in row order, and each
// leaf map its leaves in the order a row-by-row scan inserts them, so the
// maps iterate alike. Runs on up to omp_get_max_threads() threads, on the
// calling thread alone for small inputs. `row_ticker` is advanced by one step
// per row once the rows are scanned; the row blocks and the EUCS and leaf
// updates test the deadline every 256 steps on counters of their own. Throws
// DeadlinePassed("mining_timeout") when a test finds the deadline passed,
// and the memory guard's error when the scan's tables or the leaf statistics
// outgrow the budget; after a failure the EUCS table (when set) holds zeros.
void scan_candidates(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
                     const Deadline& deadline, DeadlineTicker& row_ticker);

}  // namespace dalmek
