// The recursive miner's one scan of the transactions. Each row's candidates,
// in rank order, fill the candidates' utility lists (row, utility, remaining
// utility), the EUCS table (the row's candidate utility sum added to the cell
// of every pair of different candidates from different columns) and the leaf
// statistics (runs of consecutive ranks ending at each rank).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "mining/deadline.h"
#include "mining/utility_list.h"

namespace dalmek {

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

// What the scan fills, besides the lists (one per rank, empty, items set).
struct ScanTargets {
    std::vector<double>* eucs = nullptr;  // the triangular table, or null
    std::size_t eucs_cells = 0;           // its size; the scan sizes and zeroes it
    LeafTables* leaves = nullptr;         // empty tables to fill, or null for none
    std::size_t leaf_limit = 0;           // longest run recorded, in items
    bool leaf_counts = false;             // class counts per leaf
};

// Scans every row in order. Each list gets its rows ascending with the sums
// UL::add and UL::seal would give (entries in row order, sums in that order),
// sealed. `row_ticker` counts one step per row; the EUCS and leaf updates of
// dense rows are counted on a ticker of their own. Throws
// std::runtime_error("mining_timeout") when a test finds the deadline passed,
// and the memory guard's error when the leaf statistics outgrow the budget.
void scan_candidates(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
                     const Deadline& deadline, DeadlineTicker& row_ticker);

}  // namespace dalmek
