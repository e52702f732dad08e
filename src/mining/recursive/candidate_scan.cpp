#include "mining/recursive/candidate_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>
#include <sys/mman.h>

#include "core/deadline.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/transaction_data.h"
#include "mining/recursive/column_eucs.h"
#include "mining/recursive/thuisl.h"

namespace dalmek {

namespace {

// How the work is cut. A row block holds at least kItemsPerBlock transaction
// items, a rank chunk at least kWorkPerChunk units of work and a piece of a
// pass over the ranks at least kCellsPerPiece cells of the block tables, so
// small inputs stay on the calling thread; up to kPiecesPerThread pieces per
// thread let a slow thread delay only its own.
constexpr uint64_t kItemsPerBlock = 512;
constexpr uint64_t kWorkPerChunk = 4096;
constexpr uint64_t kCellsPerPiece = 4096;
constexpr int64_t kPiecesPerThread = 8;
// At least kLeastBlocks row blocks where the transactions hold kManyItems
// items or more, whatever the thread count: a block's gather buffers then
// hold a small part of the entries beside the lists.
constexpr int64_t kLeastBlocks = 64;
constexpr uint64_t kManyItems = uint64_t{1} << 22;
// The column pairs replace the rank-by-rank EUCS sums where the rows hold
// this many candidate pairs per cell of the table.
constexpr double kPairsPerCell = 8.0;
// The column pairs' passes run on several threads from this many codes on.
constexpr uint64_t kParallelCodes = uint64_t{1} << 20;
// The cost of a list entry and of a leaf update to a rank chunk, in EUCS
// updates: what the chunks are balanced by.
constexpr uint64_t kEntryWork = 4;
constexpr uint64_t kLeafWork = 16;
// A row block gathers its entries by rank first when it has this many per
// rank on average.
constexpr std::size_t kGatherPerRank = 4;
// How many rows a leaf search steps over one at a time before galloping.
constexpr int kLinearSteps = 8;
// How many list entries ahead a rank chunk fetches rows.
constexpr int64_t kPrefetchAhead = 8;
// The compact scan sums its lists in row windows whose range marks take
// about this many cells, found by blocks of at least kRowsPerMarkBlock rows.
constexpr int64_t kMarksPerWindow = int64_t{1} << 18;
constexpr uint64_t kRowsPerMarkBlock = 1024;
// The deadline is tested every kTestSteps rows or updates.
constexpr int64_t kTestSteps = StepClock::kTestSteps;

[[noreturn]] void throw_timeout() { throw_mining_timeout(); }

struct RowItem {
    int32_t rank;
    double utility;
};

// Stable insertion sort of a row's candidates by rank (rows are short, and
// std::stable_sort would allocate a buffer for every row).
void sort_by_rank(RowItem* row, std::size_t n) {
    for (std::size_t k = 1; k < n; ++k) {
        const RowItem item = row[k];
        std::size_t at = k;
        for (; at > 0 && item.rank < row[at - 1].rank; --at) row[at] = row[at - 1];
        row[at] = item;
    }
}

// Sorts rows by rank through a bitmap of the ranks where the bitmap's words
// are few against a row's candidates: setting a bit per candidate and
// reading the bits in order costs no comparisons. A row repeating an item
// goes to the insertion sort, which keeps the repeats in row order.
class RowSorter {
public:
    explicit RowSorter(int64_t H)
        : words_(static_cast<std::size_t>(H + 63) / 64),
          bits_(H <= kMaxBitmapRanks ? words_ : 0, 0),
          utility_(H <= kMaxBitmapRanks ? new double[static_cast<std::size_t>(H)] : nullptr) {}

    void sort(RowItem* row, std::size_t n) {
        if (utility_ == nullptr || 4 * n < words_) {
            sort_by_rank(row, n);
            return;
        }
        bool repeats = false;
        for (std::size_t k = 0; k < n; ++k) {
            const auto r = static_cast<std::size_t>(row[k].rank);
            const uint64_t bit = uint64_t{1} << (r % 64);
            repeats = repeats || (bits_[r / 64] & bit) != 0;
            bits_[r / 64] |= bit;
            utility_[r] = row[k].utility;
        }
        if (repeats) {
            for (std::size_t k = 0; k < n; ++k)
                bits_[static_cast<std::size_t>(row[k].rank) / 64] = 0;
            sort_by_rank(row, n);
            return;
        }
        std::size_t k = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctzll(word));
                const auto r = static_cast<int32_t>(w * 64 + bit);
                row[k++] = RowItem{r, utility_[r]};
            }
            bits_[w] = 0;
        }
    }

private:
    static constexpr int64_t kMaxBitmapRanks = 8192;
    std::size_t words_;
    std::vector<uint64_t> bits_;
    std::unique_ptr<double[]> utility_;
};

// What a leaf costs: a node and its bucket, plus what rehashing and the
// arena's geometric growth leave unused (at most half as much again), and
// its class counts.
uint64_t leaf_bytes(int32_t count_classes) {
    constexpr uint64_t kNodeBytes = (sizeof(LeafMap::value_type) + 3 * sizeof(void*)) * 3 / 2;
    return kNodeBytes +
           uint64_t{sizeof(int32_t)} * static_cast<uint64_t>(std::max(count_classes, 0));
}

// The leaf statistics of all rank chunks are weighed as one table. Chunks
// take credits for new leaves in batches; whenever the credits handed out
// pass the size weighed last, the table is weighed again with an eighth of
// headroom, so the guard runs O(log leaves) times and no more leaves exist
// than it passed (a chunk uses its credits only once they are weighed).
class LeafTableGuard {
public:
    explicit LeafTableGuard(uint64_t bytes_per_leaf) : bytes_per_leaf_(bytes_per_leaf) {}
    void grant(uint64_t credits) {
        const uint64_t wanted = handed_.fetch_add(credits) + credits;
        if (wanted <= weighed_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (wanted <= weighed_.load(std::memory_order_relaxed)) return;
        const uint64_t mark = wanted + wanted / 8 + 1024;
        ensure_table_fits(mark, bytes_per_leaf_,
                          "mining leaf statistics (leaves=" + std::to_string(mark) + ")");
        weighed_.store(mark, std::memory_order_release);
    }
    void give_back(uint64_t credits) noexcept { handed_.fetch_sub(credits); }

private:
    std::mutex mutex_;
    const uint64_t bytes_per_leaf_;
    std::atomic<uint64_t> handed_{0};
    std::atomic<uint64_t> weighed_{0};
};

// One rank chunk's credits; the unused ones go back when the chunk ends.
class LeafCredits {
public:
    explicit LeafCredits(LeafTableGuard& guard) : guard_(guard) {}
    LeafCredits(const LeafCredits&) = delete;
    LeafCredits& operator=(const LeafCredits&) = delete;
    ~LeafCredits() {
        if (left_ != 0) guard_.give_back(left_);
    }
    void before_insert() {
        if (left_ != 0) return;
        batch_ = std::min<uint64_t>(batch_ * 2, 4096);
        guard_.grant(batch_);
        left_ = batch_;
    }
    void created() { --left_; }

private:
    LeafTableGuard& guard_;
    uint64_t batch_ = 32;
    uint64_t left_ = 0;
};

// One more row of a leaf of run length t: the run's utility there and, where
// `label` is a class, the row's class. A new leaf takes a credit, and t joins
// `order`, the order in which the leaves are created.
template <class Order>
void add_leaf_row(LeafInfo& leaf, int64_t t, double run_utility, int32_t label, int32_t n_classes,
                  Order& order, LeafCredits& credits) {
    if (leaf.support == 0) {
        credits.before_insert();
        credits.created();
        order.push_back(static_cast<typename Order::value_type>(t));
    }
    leaf.utility += run_utility;
    ++leaf.support;
    if (label >= 0) {
        if (leaf.counts.empty()) leaf.counts.assign(n_classes, 0);
        ++leaf.counts[label];
    }
}

// First cell of rank x's row of the triangle (the cells (x, x + 1 .. H - 1));
// row_begin(H, H) is the table's size.
uint64_t row_begin(uint64_t H, uint64_t x) { return H * x - x * (x + 1) / 2; }

// Pieces for `work` units, at least `per_piece` each, at most `most`; at least 1.
int64_t pieces_for(uint64_t work, uint64_t per_piece, int64_t most) {
    return static_cast<int64_t>(std::clamp<uint64_t>(
        work / per_piece, 1, static_cast<uint64_t>(std::max<int64_t>(most, 1))));
}

// Start of range i of n items split into `pieces` ranges.
int64_t split_at(int64_t n, int64_t pieces, int64_t i) {
    return static_cast<int64_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(i) /
                                static_cast<uint64_t>(pieces));
}

// The scan in passes, each over blocks of rows or ranges of ranks:
//   1. row blocks count their candidates per rank (RowCounts);
//   2. each list is sized, and each block given its first position in it;
//   3. row blocks sort their rows by rank into the sorted rows and write the
//      rows' list entries, with where each entry's candidate lies;
//   4. rank chunks of about equal work sum their lists and fill their ranks'
//      EUCS rows and leaf maps from their lists' rows in ascending order.
class RowCounts {
public:
    RowCounts(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
              const Deadline& deadline)
        : in_(in),
          out_(out),
          lists_(lists),
          deadline_(deadline),
          H_(static_cast<int64_t>(lists.size())),
          n_items_(in.rank.size() - 1),
          n_rows_(static_cast<int64_t>(in.transactions.size())),
          threads_(std::max(omp_get_max_threads(), 1)),
          max_pieces_(static_cast<int64_t>(threads_) * kPiecesPerThread) {
        plan_blocks();
        coded_ = out_.eucs != nullptr && in_.item_col != nullptr && plan_columns();
        block_repeats_.assign(static_cast<std::size_t>(n_blocks_), 0);
        compact_ = out_.compact != nullptr && H_ >= 1 &&
                   static_cast<std::size_t>(H_) <= CompactRoots::kMaxRanks;
        block_compact_.assign(static_cast<std::size_t>(n_blocks_), compact_);
        parallel_for(n_blocks_, true, Schedule::Dynamic, 1, [&](int64_t b, int) { count(b); });
        compact_ = compact_ &&
                   std::find(block_compact_.begin(), block_compact_.end(), 0) == block_compact_.end();
        for (int64_t b = 0; b < n_blocks_; ++b) {
            block_entries_[b + 1] += block_entries_[b];
            block_slots_[b + 1] += block_slots_[b];
        }
        const auto entries = static_cast<uint64_t>(block_entries_.back());
        coded_ = coded_ &&
                 std::find(block_repeats_.begin(), block_repeats_.end(), 1) == block_repeats_.end() &&
                 column_pairs_pay(entries, static_cast<uint64_t>(block_slots_.back()) - entries);
    }
    RowCounts(RowCounts&&) = default;

    // The sorted rows' slots: each row with candidates and a separator
    // before it, and one after the last.
    uint64_t slots() const { return static_cast<uint64_t>(block_slots_.back()) + 1; }
    bool compact() const { return compact_; }

protected:
    bool is_candidate(int32_t x) const {
        return x >= 1 && static_cast<std::size_t>(x) <= n_items_ && in_.rank[x] >= 0;
    }
    int64_t block_row(int64_t b) const { return split_at(n_rows_, n_blocks_, b); }
    // The class of row r that its leaves count, or -1.
    int32_t leaf_label(std::size_t r) const {
        const std::vector<int32_t>& y = in_.labels;
        return out_.leaf_counts && r < y.size() && y[r] >= 0 && y[r] < in_.n_classes ? y[r] : -1;
    }
    // The utility of candidate x wherever the row has none of its own.
    double item_utility(int32_t x) const {
        return in_.item_iu != nullptr ? (*in_.item_iu)[static_cast<std::size_t>(x) - 1] : 0.0;
    }

    const ScanSources& in_;
    const ScanTargets& out_;
    std::vector<UL>& lists_;
    const Deadline& deadline_;
    const int64_t H_;
    const std::size_t n_items_;
    const int64_t n_rows_;
    const int threads_;
    const int64_t max_pieces_;

    // The EUCS table is summed by column pairs (ColumnCodes) rather than rank
    // by rank where every row holds at most one candidate of each column
    // (so no row repeats an item either) and where that does less work.
    bool coded_ = false;
    ColumnCodes columns_;
    // The lists are made compact (CompactRoots) where that was asked for and
    // every row allows it (compact_entry).
    bool compact_ = false;

    int64_t n_blocks_ = 1;
    std::unique_ptr<int64_t[]> counts_;   // per block and rank: count, then first position
    std::unique_ptr<uint64_t[]> work_;    // per block and rank: work of the rank chunks
    std::vector<int64_t> block_entries_;  // per block: the list entries of the blocks before it
    std::vector<int64_t> block_slots_;    // per block: its first slot in the sorted rows

    // Rank x's list length, each block's count of x turned into the block's
    // first position in the list (the rows of the blocks before it); the
    // counts move to `work` (per block and rank), where given.
    int64_t place_blocks_in_list(int64_t x, uint64_t* work) {
        int64_t rows = 0;
        for (int64_t b = 0; b < n_blocks_; ++b) {
            int64_t& count = counts_[b * H_ + x];
            const int64_t n = count;
            if (work != nullptr) work[b * H_ + x] = static_cast<uint64_t>(n);
            count = rows;
            rows += n;
        }
        return rows;
    }

    // Runs of ranks of about equal weight (`weight(x)` of rank x, `total`
    // over all), `pieces` at most: each run's first rank, then H_.
    template <class Weight>
    std::vector<int64_t> rank_runs(int64_t pieces, uint64_t total, Weight weight) const {
        std::vector<int64_t> begin(1, 0);
        uint64_t done = 0;
        for (int64_t x = 0; x + 1 < H_; ++x) {
            done += weight(x);
            const auto c = static_cast<int64_t>(begin.size());
            if (c < pieces && static_cast<double>(done) >= static_cast<double>(total) *
                                                               static_cast<double>(c) /
                                                               static_cast<double>(pieces))
                begin.push_back(x + 1);
        }
        begin.push_back(H_);
        return begin;
    }

    // One leaf map per rank, each run's maps (`begin` from rank_runs) in an
    // arena of their own; null where no leaves are wanted.
    LeafMap* leaf_maps_by_run(const std::vector<int64_t>& begin, DeadlineTicker& ticker) const {
        if (out_.leaves == nullptr) return nullptr;
        LeafTables& tables = *out_.leaves;
        const std::size_t first = tables.arenas.size();
        for (std::size_t c = 0; c + 1 < begin.size(); ++c)
            tables.arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>());
        tables.maps.reserve(tables.maps.size() + static_cast<std::size_t>(H_));
        for (std::size_t c = 0; c + 1 < begin.size(); ++c)
            for (int64_t x = begin[c]; x < begin[c + 1]; ++x) {
                if (ticker.tick()) throw_timeout();
                tables.maps.emplace_back(tables.arenas[first + c].get());
            }
        return tables.maps.data() + (tables.maps.size() - static_cast<std::size_t>(H_));
    }

    // The EUCS table sized for the rank passes to write each cell of the
    // pairs, the cells past them zero.
    void size_eucs_table() {
        const uint64_t pairs = row_begin(static_cast<uint64_t>(H_), static_cast<uint64_t>(H_));
        if (out_.eucs_cells < pairs)
            throw std::invalid_argument("scan_candidates: EUCS table smaller than the pairs");
        out_.eucs->clear();
        out_.eucs->resize(out_.eucs_cells);
        std::fill(out_.eucs->begin() + static_cast<std::ptrdiff_t>(pairs), out_.eucs->end(), 0.0);
    }

private:
    std::vector<char> block_repeats_;     // per block: a row holds two candidates of a column
    std::vector<char> block_compact_;     // per block: every row allows compact lists

    bool plan_columns() {
        std::vector<int32_t> rank_column(static_cast<std::size_t>(H_));
        for (std::size_t x = 1; x <= n_items_; ++x)
            if (in_.rank[x] >= 0)
                rank_column[static_cast<std::size_t>(in_.rank[x])] = (*in_.item_col)[x - 1];
        return columns_.plan(rank_column);
    }

    // Columns x rows codes against the rows' candidate pairs, which are at
    // least rows x m(m - 1) / 2 for m candidates a row on average; a code
    // costs about half what a pair costs the rank-by-rank sums. The passes
    // also clear and write out every cell, which only many rows repay.
    bool column_pairs_pay(uint64_t entries, uint64_t rows) const {
        const double C = static_cast<double>(columns_.columns());
        const double E = static_cast<double>(entries), R = static_cast<double>(rows);
        const double H = static_cast<double>(H_);
        return R > 0 && C * (C - 1.0) * R * R <= 2.0 * E * (E - R) &&
               E * (E - R) / (2.0 * R) >= kPairsPerCell * H * (H - 1.0) / 2.0;
    }

    // Row blocks by the transactions' items; the block tables (a count and a
    // work sum per block and rank) are kept to a few cells per item.
    void plan_blocks() {
        uint64_t items = 0;
        for (const auto& tx : in_.transactions) items += tx.size();
        const int64_t wanted = items >= kManyItems ? std::max(max_pieces_, kLeastBlocks)
                                                   : max_pieces_;
        int64_t most = std::min<int64_t>(wanted, std::max<int64_t>(n_rows_, 1));
        if (H_ > 0)
            most = std::min<int64_t>(most, static_cast<int64_t>(std::max<uint64_t>(
                                               4 * items / static_cast<uint64_t>(H_), 1)));
        n_blocks_ = pieces_for(items, kItemsPerBlock, most);
        // More blocks only spread the work: as many as the budget holds.
        n_blocks_ = team_fitting_remaining_budget(
            static_cast<int>(n_blocks_), 0,
            checked_mul_size_t(static_cast<uint64_t>(H_), sizeof(int64_t) + sizeof(uint64_t),
                               "mining scan block tables"));
        const uint64_t cells = static_cast<uint64_t>(n_blocks_) * static_cast<uint64_t>(H_);
        ensure_table_fits(cells, sizeof(int64_t) + sizeof(uint64_t),
                          "mining scan block tables (blocks=" + std::to_string(n_blocks_) +
                              ", candidates=" + std::to_string(H_) + ")");
        counts_.reset(new int64_t[cells]);
        work_.reset(new uint64_t[cells]);
        block_entries_.assign(static_cast<std::size_t>(n_blocks_) + 1, 0);
        block_slots_.assign(static_cast<std::size_t>(n_blocks_) + 1, 0);
    }

    // Whether candidate x (rank `rank`) at position p of its row has its
    // item's utility there, bit for bit (`own`: the row's utilities, or
    // null), finite and not negative, and is the row's first x (`in_row`:
    // the row's ranks so far, as a bitmap).
    bool compact_entry(int32_t x, int32_t rank, const std::vector<double>* own, std::size_t p,
                       std::vector<uint64_t>& in_row) const {
        const double item = item_utility(x);
        if (own != nullptr && p < own->size() && std::memcmp(&(*own)[p], &item, sizeof(double)) != 0)
            return false;
        if (!(std::isfinite(item) && item >= 0.0)) return false;
        uint64_t& word = in_row[static_cast<std::size_t>(rank) / 64];
        const uint64_t bit = uint64_t{1} << (rank % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    }

    void count(int64_t b) {
        int64_t* counts = counts_.get() + b * H_;
        std::fill(counts, counts + H_, 0);
        DeadlineTicker ticker(deadline_);
        int64_t entries = 0, rows = 0;
        // Per column: the last row holding one of its candidates.
        std::vector<int64_t> seen(coded_ ? static_cast<std::size_t>(columns_.columns()) : 0, -1);
        bool repeats = false;
        bool compact = block_compact_[static_cast<std::size_t>(b)] != 0;
        std::vector<uint64_t> in_row(compact ? static_cast<std::size_t>(H_ + 63) / 64 : 0, 0);
        for (int64_t r = block_row(b); r < block_row(b + 1); ++r) {
            if (ticker.tick()) throw_timeout();
            const auto& tx = in_.transactions[static_cast<std::size_t>(r)];
            if (is_placeholder_row(tx)) continue;
            const auto ur = static_cast<std::size_t>(r);
            const std::vector<double>* own =
                compact && in_.row_utils != nullptr && ur < in_.row_utils->size()
                    ? &(*in_.row_utils)[ur]
                    : nullptr;
            const int64_t before = entries;
            for (std::size_t p = 0; p < tx.size(); ++p) {
                const int32_t x = tx[p];
                if (!is_candidate(x)) continue;
                const int32_t rank = in_.rank[x];
                ++counts[rank];
                ++entries;
                if (coded_) {
                    int64_t& last = seen[static_cast<std::size_t>(columns_.column(rank))];
                    repeats = repeats || last == r;
                    last = r;
                }
                if (compact) compact = compact_entry(x, rank, own, p, in_row);
            }
            // The bitmap is read only while every row so far allows compact lists.
            if (compact)
                for (const int32_t x : tx)
                    if (is_candidate(x)) in_row[static_cast<std::size_t>(in_.rank[x]) / 64] = 0;
            rows += entries != before;
        }
        block_repeats_[static_cast<std::size_t>(b)] = repeats;
        block_compact_[static_cast<std::size_t>(b)] = compact;
        block_entries_[static_cast<std::size_t>(b) + 1] = entries;
        block_slots_[static_cast<std::size_t>(b) + 1] = entries + rows;
    }
};

// The passes after the counts. The sorted rows hold each candidate's rank as
// a `Rank`, each row preceded by a separator (the least Rank) and the last
// followed by one, so a rank chunk finds a row's ends from any of its
// candidates; each list entry's candidate is found by its slot, a `Slot`.
// A rank is one item's: equal ranks are the same item.
template <typename Rank, typename Slot>
class RankedScan : public RowCounts {
public:
    explicit RankedScan(RowCounts&& counts) : RowCounts(std::move(counts)) {}

    void run() {
        allocate_rows();
        parallel_for(n_rank_pieces_, true, Schedule::Dynamic, 1,
                     [&](int64_t p, int) { size_lists(p); });
        place_lists();
        parallel_for_team(sorters_, n_blocks_, Schedule::Dynamic, 1,
                          [&](int64_t b, int) { sort_block(b); });
        parallel_for(n_rank_pieces_, true, Schedule::Dynamic, 1,
                     [&](int64_t p, int) { sum_rank_work(p); });
        plan_chunks();
        parallel_for(static_cast<int64_t>(chunk_begin_.size()) - 1, true, Schedule::Dynamic, 1,
                     [&](int64_t c, int thread) { fill_chunk(c, thread); });
        if (coded_) fill_by_columns();
    }

private:
    static constexpr Rank kSeparator = std::numeric_limits<Rank>::min();
    static constexpr uint64_t kGatherBytes = sizeof(int32_t) + 2 * sizeof(double) + sizeof(Slot);

    // Where the row blocks write one rank's list, and the slots of its
    // entries' candidates.
    struct ListTarget {
        int32_t* tids;
        double* iu;
        double* ru;
        Slot* slot;         // null with the column codes
        int32_t* entry_of;  // into the root rows, or null
    };

    int64_t piece_rank(int64_t p) const { return split_at(H_, n_rank_pieces_, p); }
    bool keeps_leaves() const { return out_.leaves != nullptr && out_.leaf_limit >= 2; }

    // The sorted rows and the tables the rank chunks read, weighed first.
    void allocate_rows() {
        const auto entries = static_cast<uint64_t>(block_entries_.back());
        const uint64_t n_slots = slots();
        const auto rows = static_cast<uint64_t>(n_rows_);
        const std::string context = "mining scan rows (entries=" + std::to_string(entries) + ")";
        // The column codes replace the sorted rows, which only the rank
        // chunks' EUCS sums and leaf searches read.
        const uint64_t tables =
            (coded_ ? checked_mul_size_t(rows, static_cast<uint64_t>(columns_.columns()), context)
                    : checked_mul_size_t(n_slots, sizeof(Rank), context) +
                          checked_mul_size_t(entries, sizeof(Slot), context)) +
            checked_mul_size_t(rows, sizeof(double), context);
        if (coded_ && out_.root_rows != nullptr &&
            entries <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            allocate_root_rows(entries, rows);
        // The blocks' gather buffers, one per block being sorted: the sorting
        // team is as large as the budget holds them beside the tables, and
        // the blocks write straight to the lists where one does not fit.
        uint64_t gathered = 0;
        for (int64_t b = 0; b < n_blocks_; ++b) {
            const auto n = static_cast<uint64_t>(block_entries_[b + 1] - block_entries_[b]);
            if (gathers(n)) gathered = std::max(gathered, n);
        }
        const uint64_t per_sorter = checked_mul_size_t(gathered, kGatherBytes, context);
        sorters_ = static_cast<int>(std::min<int64_t>(n_blocks_, threads_));
        gather_ = gathered > 0 && fits_remaining_budget(tables + per_sorter);
        if (gather_) sorters_ = team_fitting_remaining_budget(sorters_, tables, per_sorter);
        ensure_table_fits(tables + (gather_ ? static_cast<uint64_t>(sorters_) * per_sorter : 0), 1,
                          context);
        if (coded_) {
            const uint64_t bytes = rows * static_cast<uint64_t>(columns_.columns());
            codes_.reset(new Code[bytes]);
            advise_huge_pages(codes_.get(), bytes);
        } else {
            ranks_.reset(new Rank[n_slots]);
            advise_huge_pages(ranks_.get(), n_slots * sizeof(Rank));
            slot_.reset(new Slot[entries]);
            ranks_[n_slots - 1] = kSeparator;
        }
        row_tu_.reset(new double[rows]);
        list_rows_.assign(static_cast<std::size_t>(H_), 0);
        if (in_.item_col != nullptr && out_.eucs != nullptr) link_columns();
        // Sizing the lists writes each entry once, a few times the counts' work.
        n_rank_pieces_ =
            pieces_for(static_cast<uint64_t>(n_blocks_) * static_cast<uint64_t>(H_) + 4 * entries,
                       kCellsPerPiece, std::min<int64_t>(max_pieces_, std::max<int64_t>(H_, 1)));
    }

    // The search's index of the root level (LevelRows), which the row
    // blocks write as they place the entries. Only where it fits the budget
    // beside what the call holds: the search builds it itself otherwise, and
    // only when a root is extended, weighing it then.
    void allocate_root_rows(uint64_t entries, uint64_t rows) {
        const uint64_t bytes = 3 * sizeof(int32_t) * entries + sizeof(int32_t) * (rows + 1) +
                               sizeof(int64_t) * (static_cast<uint64_t>(H_) + 1);
        if (!fits_remaining_budget(bytes)) return;
        root_rows_ = out_.root_rows;
        root_rows_->row_of.clear();
        root_rows_->row_begin.assign(static_cast<std::size_t>(n_rows_) + 1, 0);
        root_rows_->row_begin.back() = static_cast<int32_t>(entries);
        root_rows_->list_begin.assign(static_cast<std::size_t>(H_) + 1, 0);
        for (LevelRows::Entries* table :
             {&root_rows_->entry_list, &root_rows_->entry_pos, &root_rows_->entry_of}) {
            table->clear();
            table->resize(entries);
            advise_huge_pages(table->data(), entries * sizeof(int32_t));
        }
    }

    // Links each rank to the next higher rank of its column.
    void link_columns() {
        std::vector<std::pair<int32_t, int32_t>> by_column;  // (column, rank)
        by_column.reserve(static_cast<std::size_t>(H_));
        for (std::size_t x = 1; x <= n_items_; ++x)
            if (in_.rank[x] >= 0) by_column.emplace_back((*in_.item_col)[x - 1], in_.rank[x]);
        std::sort(by_column.begin(), by_column.end());
        same_column_next_.assign(static_cast<std::size_t>(H_), -1);
        for (std::size_t k = 1; k < by_column.size(); ++k)
            if (by_column[k - 1].first == by_column[k].first)
                same_column_next_[by_column[k - 1].second] = by_column[k].second;
    }

    // Each list's length, and each block's counts turned into its first
    // position in the list (the rows of the blocks before it); the counts
    // move to the work table, which the blocks fill only after reading them.
    void size_lists(int64_t p) {
        DeadlineTicker ticker(deadline_);
        for (int64_t x = piece_rank(p); x < piece_rank(p + 1); ++x) {
            if (ticker.tick()) throw_timeout();
            const int64_t rows = place_blocks_in_list(x, work_.get());
            list_rows_[x] = rows;
            UL& list = lists_[x];
            list.tids.resize(static_cast<std::size_t>(rows));
            list.iu.resize(static_cast<std::size_t>(rows));
            list.ru.resize(static_cast<std::size_t>(rows));
        }
    }

    // The lists' slots follow one another in rank order.
    void place_lists() {
        targets_.resize(static_cast<std::size_t>(H_));
        int64_t first = 0;
        DeadlineTicker ticker(deadline_);
        for (int64_t x = 0; x < H_; ++x) {
            if (ticker.tick()) throw_timeout();
            UL& list = lists_[x];
            int32_t* entry_of = nullptr;
            if (root_rows_ != nullptr) {
                root_rows_->list_begin[static_cast<std::size_t>(x)] = first;
                entry_of = root_rows_->entry_of.data() + first;
            }
            targets_[x] = ListTarget{list.tids.data(), list.iu.data(), list.ru.data(),
                                     slot_ ? slot_.get() + first : nullptr, entry_of};
            first += list_rows_[x];
        }
        if (root_rows_ != nullptr) root_rows_->list_begin.back() = first;
    }

    void sort_block(int64_t b) {
        // Where the block writes each rank's entries. Where it has many per
        // rank, it gathers them by rank in buffers of its own and copies them
        // to the lists afterwards, so that its writes stay within its own
        // cache lines until then; else it writes to the lists directly, from
        // the block's first position in each (advanced in place).
        int64_t* list_at = counts_.get() + b * H_;
        uint64_t* work = work_.get() + b * H_;  // the block's counts, until reset below
        const auto entries = static_cast<std::size_t>(block_entries_[b + 1] - block_entries_[b]);
        const bool gather = gather_ && gathers(entries);
        std::vector<int64_t> group, cursor;  // per rank: first and next entry in the buffers
        std::unique_ptr<int32_t[]> g_tids;
        std::unique_ptr<double[]> g_iu, g_ru;
        std::unique_ptr<Slot[]> g_slot;
        if (gather) {
            g_tids.reset(new int32_t[entries]);
            g_iu.reset(new double[entries]);
            g_ru.reset(new double[entries]);
            g_slot.reset(new Slot[entries]);
            group.resize(static_cast<std::size_t>(H_));
            int64_t at = 0;
            for (int64_t x = 0; x < H_; ++x) {
                group[x] = at;
                at += static_cast<int64_t>(work[x]);
            }
            cursor = group;
        }
        std::fill(work, work + H_, 0);
        DeadlineTicker ticker(deadline_);
        const bool leaves = keeps_leaves();
        const uint64_t limit = leaves ? out_.leaf_limit : 0;
        const double* item_iu = in_.item_iu != nullptr ? in_.item_iu->data() : nullptr;
        std::vector<RowItem> row;
        std::vector<uint64_t> run;
        RowSorter sorter(H_);
        const auto n_columns = static_cast<std::size_t>(columns_.columns());
        int32_t* const entry_list = root_rows_ ? root_rows_->entry_list.data() : nullptr;
        int32_t* const entry_pos = root_rows_ ? root_rows_->entry_pos.data() : nullptr;
        int64_t pos = block_slots_[b];  // in the sorted rows
        int64_t entry = block_entries_[b];  // the row's first in the root rows
        for (int64_t r = block_row(b); r < block_row(b + 1); ++r) {
            if (ticker.tick()) throw_timeout();
            const auto ur = static_cast<std::size_t>(r);
            const auto& tx = in_.transactions[ur];
            if (root_rows_ != nullptr) root_rows_->row_begin[ur] = static_cast<int32_t>(entry);
            Code* codes = coded_ ? codes_.get() + ur * n_columns : nullptr;
            if (codes != nullptr) std::copy(columns_.none_row(), columns_.none_row() + n_columns, codes);
            if (is_placeholder_row(tx)) continue;
            // Position p's utility: the row's own where it has one, else the
            // item's, else 0.
            const double* own = nullptr;
            std::size_t own_size = 0;
            if (in_.row_utils != nullptr && ur < in_.row_utils->size()) {
                own = (*in_.row_utils)[ur].data();
                own_size = (*in_.row_utils)[ur].size();
            }
            if (row.size() < tx.size()) row.resize(tx.size());
            std::size_t m = 0;
            double tu = 0.0;
            for (std::size_t p = 0; p < tx.size(); ++p) {
                const int32_t x = tx[p];
                if (!is_candidate(x)) continue;
                const double u = p < own_size ? own[p] : item_iu != nullptr ? item_iu[x - 1] : 0.0;
                row[m].rank = in_.rank[x];
                if (codes != nullptr)
                    codes[columns_.column(row[m].rank)] = columns_.code(row[m].rank);
                row[m].utility = u;
                ++m;
                tu += u;
            }
            if (m == 0) continue;
            sorter.sort(row.data(), m);
            row_tu_[r] = tu;
            const auto n = static_cast<int64_t>(m);
            if (ranks_) {
                ranks_[pos++] = kSeparator;
                for (int64_t k = 0; k < n; ++k) ranks_[pos + k] = static_cast<Rank>(row[k].rank);
            }
            if (leaves) {
                // The run of consecutive ranks ending at each candidate.
                run.resize(m);
                run[0] = 1;
                for (int64_t k = 1; k < n; ++k)
                    run[k] = row[k - 1].rank == row[k].rank - 1 ? run[k - 1] + 1 : 1;
            }
            double suffix = 0.0;
            for (int64_t k = n; k-- > 0;) {
                const RowItem& cur = row[k];
                // Where the entry's candidate lies: its slot, or its place in
                // the root rows.
                const int64_t e = entry + k;
                const auto where = static_cast<Slot>(ranks_ ? pos + k : e);
                int64_t at = 0;  // its position in the list
                if (gather) {
                    const int64_t i = cursor[cur.rank]++;
                    g_tids[i] = static_cast<int32_t>(r);
                    g_iu[i] = cur.utility;
                    g_ru[i] = suffix;
                    g_slot[i] = where;
                    at = list_at[cur.rank] + (i - group[cur.rank]);
                } else {
                    const ListTarget& list = targets_[cur.rank];
                    at = list_at[cur.rank]++;
                    list.tids[at] = static_cast<int32_t>(r);
                    list.iu[at] = cur.utility;
                    list.ru[at] = suffix;
                    if (list.slot != nullptr) list.slot[at] = where;
                    if (list.entry_of != nullptr) list.entry_of[at] = static_cast<int32_t>(e);
                }
                if (entry_list != nullptr) {
                    entry_list[e] = cur.rank;
                    entry_pos[e] = static_cast<int32_t>(at);
                }
                const uint64_t leaf_updates = leaves ? std::min(run[k], limit) - 1 : 0;
                const uint64_t eucs_updates = coded_ ? 0 : static_cast<uint64_t>(n - k - 1);
                work[cur.rank] += eucs_updates + kEntryWork + kLeafWork * leaf_updates;
                suffix += cur.utility;
            }
            pos += n;
            entry += n;
        }
        if (!gather) return;
        for (int64_t x = 0; x < H_; ++x) {
            const ListTarget& list = targets_[x];
            const int64_t from = group[x], end = cursor[x], at = list_at[x];
            std::copy(g_tids.get() + from, g_tids.get() + end, list.tids + at);
            std::copy(g_iu.get() + from, g_iu.get() + end, list.iu + at);
            std::copy(g_ru.get() + from, g_ru.get() + end, list.ru + at);
            if (list.slot != nullptr)
                std::copy(g_slot.get() + from, g_slot.get() + end, list.slot + at);
            else if (list.entry_of != nullptr)
                std::transform(g_slot.get() + from, g_slot.get() + end, list.entry_of + at,
                               [](Slot e) { return static_cast<int32_t>(e); });
        }
    }

    bool gathers(std::size_t block_entries) const {
        return block_entries >= kGatherPerRank * static_cast<std::size_t>(H_);
    }

    // Each rank's work, summed over the blocks into the first block's row.
    void sum_rank_work(int64_t p) {
        DeadlineTicker ticker(deadline_);
        for (int64_t x = piece_rank(p); x < piece_rank(p + 1); ++x) {
            if (ticker.tick()) throw_timeout();
            uint64_t sum = 0;
            for (int64_t b = 0; b < n_blocks_; ++b) sum += work_[b * H_ + x];
            work_[x] = sum;
        }
    }

    // Rank chunks of about equal work; each gets its own arena for the leaf
    // maps of its ranks, and the EUCS table is sized for them to write.
    void plan_chunks() {
        DeadlineTicker ticker(deadline_);
        uint64_t total = 0;
        for (int64_t x = 0; x < H_; ++x) {
            if (ticker.tick()) throw_timeout();
            total += work_[x];
        }
        const int64_t chunks = pieces_for(
            total, kWorkPerChunk, std::min<int64_t>(max_pieces_, std::max<int64_t>(H_, 1)));
        chunk_begin_ = rank_runs(chunks, total, [&](int64_t x) {
            if (ticker.tick()) throw_timeout();
            return work_[x];
        });
        maps_ = leaf_maps_by_run(chunk_begin_, ticker);
        if (out_.eucs != nullptr) size_eucs_table();
    }

    void fill_chunk(int64_t c, int thread) {
        const int64_t x0 = chunk_begin_[c], x1 = chunk_begin_[c + 1];
        const auto H = static_cast<uint64_t>(H_);
        double* table = out_.eucs != nullptr ? out_.eucs->data() : nullptr;
        if (table != nullptr)
            std::fill(table + row_begin(H, static_cast<uint64_t>(x0)),
                      table + row_begin(H, static_cast<uint64_t>(x1)), 0.0);
        StepClock clock(deadline_);
        LeafCredits credits(leaf_guard_);
        LeafScratch leaf_scratch;
        for (int64_t x = x0; x < x1; ++x) {
            clock.count(1);  // the rank itself, for ranks without rows
            sum_list(lists_[x], clock);
            if (out_.finish_list) out_.finish_list(lists_[x], thread);
            if (list_rows_[x] == 0) continue;
            if (!coded_)
                fill_rank(x, table, clock, credits, leaf_scratch);
            else if (keeps_leaves())
                fill_leaves_by_lists(x, clock, credits, leaf_scratch);
        }
    }

    // The list's sums in list order, as appending row by row makes them;
    // each entry counts as a step.
    static void sum_list(UL& list, StepClock& clock) {
        double iutil = list.iutil, rutil = list.rutil;
        const std::size_t rows = list.tids.size();
        for (std::size_t first = 0; first < rows; first += kTestSteps) {
            const std::size_t end = std::min(rows, first + kTestSteps);
            for (std::size_t i = first; i < end; ++i) iutil += list.iu[i];
            for (std::size_t i = first; i < end; ++i) rutil += list.ru[i];
            clock.count(end - first);
        }
        list.iutil = iutil;
        list.rutil = rutil;
    }

    // A rank chunk's scratch for the leaves of one end rank, by run length t:
    // where the search of list x - t resumes, the leaf starting at x - t,
    // and the run lengths in the order their leaves first appear.
    struct LeafScratch {
        std::vector<int64_t> from;
        std::vector<LeafInfo> leaf;
        std::vector<int64_t> order;
    };

    // Rank x's EUCS row (when `table` is set) and leaf map, from its list's
    // rows in order. Each row's candidate utility sum goes to the cells
    // (x, z) of the later candidates z of other items and columns; the cells
    // of the other items of x's column are added to like the rest (which
    // spares a test at every update) and zeroed afterwards. The leaves are
    // summed by run length and enter x's map in the order a row-by-row scan
    // creates them.
    void fill_rank(int64_t x, double* table, StepClock& clock, LeafCredits& credits,
                   LeafScratch& scratch) const {
        const Slot* slot = targets_[x].slot;
        const int32_t* tids = targets_[x].tids;
        const int64_t rows = list_rows_[x];
        const Rank* ranks = ranks_.get();
        const double* row_tu = row_tu_.get();
        const bool leaves = keeps_leaves();
        // The labels of the rows whose leaves are counted (a later entry's
        // row's label is fetched ahead too).
        const int32_t* labels = leaves && out_.leaf_counts && !in_.labels.empty() &&
                                        in_.labels.size() >= static_cast<std::size_t>(n_rows_)
                                    ? in_.labels.data()
                                    : nullptr;
        // Cell (x, z) is at base + z; base wraps below zero for x = 0 as
        // eucs_cell_index's arithmetic does, and back with z > x.
        const uint64_t base = row_begin(static_cast<uint64_t>(H_), static_cast<uint64_t>(x)) -
                              static_cast<uint64_t>(x) - 1;
        for (int64_t& from : scratch.from) from = 0;
        for (int64_t i = 0; i < rows; ++i) {
            // The rows of a list lie far apart: a later entry's row is
            // fetched ahead of its turn.
            if (i + kPrefetchAhead < rows) {
                __builtin_prefetch(ranks + slot[i + kPrefetchAhead] - 1);
                __builtin_prefetch(row_tu + tids[i + kPrefetchAhead]);
                if (labels != nullptr) __builtin_prefetch(labels + tids[i + kPrefetchAhead]);
            }
            clock.count(1);
            const auto p = static_cast<int64_t>(slot[i]);
            if (table != nullptr) {
                const double tu = row_tu[tids[i]];
                int64_t j = p + 1;
                while (ranks[j] == x) ++j;  // the item again, which pairs with nothing
                for (;;) {
                    const int64_t first = j, slice = j + kTestSteps;
                    for (; j < slice; ++j) {
                        const int64_t z = ranks[j];
                        if (z < 0) break;  // the separator after the row
                        table[base + static_cast<uint64_t>(z)] += tu;
                    }
                    clock.count(static_cast<uint64_t>(j - first));
                    if (j < slice) break;
                }
            }
            if (leaves && ranks[p - 1] == x - 1)
                add_leaves<false>(x, i, p, clock, credits, scratch);
        }
        if (table != nullptr && !same_column_next_.empty())
            for (int64_t z = same_column_next_[x]; z >= 0; z = same_column_next_[z])
                table[base + static_cast<uint64_t>(z)] = 0.0;
        if (leaves) insert_leaves(x, scratch);
    }

    // Rank x's leaf map where no row holds an item twice (as with the
    // column codes): a row's run reaches x - t exactly when the row is in
    // the lists x - 1 .. x - t, which are searched from where the previous
    // row's search ended instead of reading the row itself.
    void fill_leaves_by_lists(int64_t x, StepClock& clock, LeafCredits& credits,
                              LeafScratch& scratch) const {
        for (int64_t& from : scratch.from) from = 0;
        if (x > 0) {
            // The rows of x in list x - 1, by a merge of the two; the longer
            // runs are followed from there.
            const int32_t* tids = lists_[x].tids.data();
            const int32_t* before = lists_[x - 1].tids.data();
            const auto size = static_cast<int64_t>(lists_[x - 1].tids.size());
            if (scratch.from.empty()) {
                scratch.from.push_back(0);
                scratch.leaf.emplace_back();
            }
            int64_t at = 0;
            for (int64_t i = 0; i < list_rows_[x]; ++i) {
                clock.count(1);
                const int32_t row = tids[i];
                while (at < size && before[at] < row) ++at;
                if (at == size) break;
                if (before[at] != row) continue;
                scratch.from[0] = at;
                add_leaves<true>(x, i, 0, clock, credits, scratch);
            }
        }
        insert_leaves(x, scratch);
    }

    // The leaves summed by run length enter x's map in the order a row-by-row
    // scan creates them.
    void insert_leaves(int64_t x, LeafScratch& scratch) const {
        LeafMap& map = maps_[x];
        for (int64_t t : scratch.order) {
            LeafInfo& leaf = scratch.leaf[static_cast<std::size_t>(t - 1)];
            map.try_emplace(static_cast<int32_t>(x - t), std::move(leaf));
            leaf = LeafInfo{};
        }
        scratch.order.clear();
    }

    // The leaves of entry i of x's list (candidate p of its row): the runs of
    // consecutive ranks ending at x, shortest first, up to the leaf limit.
    // The utility of rank x - t in the row is its list's entry for the row:
    // the list's first for the row, as a row's repeats of an item enter its
    // list from the last, and the one before x - t + 1 is the last. The rows
    // come in ascending order, so each list x - t is searched from where the
    // previous row's search ended. `ByLists`: the run is followed through
    // the lists alone (fill_leaves_by_lists), and p is not read.
    template <bool ByLists>
    void add_leaves(int64_t x, int64_t i, int64_t p, StepClock& clock, LeafCredits& credits,
                    LeafScratch& scratch) const {
        const Rank* ranks = ranks_.get();
        const UL& list = lists_[x];
        const int32_t row = list.tids[static_cast<std::size_t>(i)];
        const int32_t label = leaf_label(static_cast<std::size_t>(row));
        double run_utility = list.iu[static_cast<std::size_t>(i)];
        for (int64_t t = 1; static_cast<uint64_t>(t) < out_.leaf_limit &&
                            (ByLists ? t <= x : ranks[p - t] == x - t);
             ++t) {
            clock.count(1);
            const auto k = static_cast<std::size_t>(t - 1);
            if (scratch.from.size() == k) {
                scratch.from.push_back(0);
                scratch.leaf.emplace_back();
            }
            const UL& before = lists_[x - t];
            if constexpr (ByLists) {
                // Every row of x meets list x - 1, whose next row is
                // mostly a few steps on: those are taken one at a time
                // before galloping.
                int64_t& from = scratch.from[k];
                const auto size = static_cast<int64_t>(before.tids.size());
                const int32_t* tids = before.tids.data();
                for (int steps = 0; steps < kLinearSteps && from < size && tids[from] < row; ++steps)
                    ++from;
                from = search_from(before.tids, from, row);
                if (from == size || tids[from] != row) break;
            } else {
                scratch.from[k] = search_from(before.tids, scratch.from[k], row);
            }
            run_utility += before.iu[static_cast<std::size_t>(scratch.from[k])];
            add_leaf_row(scratch.leaf[k], t, run_utility, label, in_.n_classes, scratch.order,
                         credits);
        }
    }

    // The first position at or after `from` of a row at or after `row` in
    // ascending tids, by galloping from `from`.
    static int64_t search_from(const std::vector<int32_t>& tids, int64_t from, int32_t row) {
        const auto n = static_cast<int64_t>(tids.size());
        if (from >= n || tids[from] >= row) return from;
        int64_t below = from;  // tids[below] < row
        int64_t step = 1;
        while (below + step < n && tids[below + step] < row) {
            below += step;
            step *= 2;
        }
        const int64_t end = std::min(n, below + step);
        return std::lower_bound(tids.begin() + below + 1, tids.begin() + end, row) - tids.begin();
    }

    // The EUCS cells of every pair of columns, a pass per first column.
    void fill_by_columns() {
        const int64_t passes = columns_.columns() - 1;
        const uint64_t codes =
            static_cast<uint64_t>(n_rows_) * static_cast<uint64_t>(columns_.columns());
        parallel_for(passes, codes >= kParallelCodes, Schedule::Dynamic, 1, [&](int64_t a, int) {
            StepClock clock(deadline_);
            columns_.fill(static_cast<int32_t>(a), codes_.get(), row_tu_.get(), n_rows_,
                          out_.eucs->data(), static_cast<uint64_t>(H_), clock);
        });
    }

    using Code = ColumnCodes::Code;
    std::unique_ptr<Code[]> codes_;  // per row and column: the code of the row's candidate
    LevelRows* root_rows_ = nullptr;  // being written, or null
    int64_t n_rank_pieces_ = 1;
    int sorters_ = 1;      // threads sorting the row blocks
    bool gather_ = false;  // the blocks with many entries per rank gather them first
    std::vector<int64_t> list_rows_;       // per rank: its list's length
    std::vector<ListTarget> targets_;      // per rank
    std::vector<int64_t> same_column_next_;  // per rank: the next of its column, or -1;
                                             // empty without item_col or EUCS table
    std::unique_ptr<Rank[]> ranks_;        // the sorted rows
    std::unique_ptr<Slot[]> slot_;         // per list entry, in rank order: its slot
    std::unique_ptr<double[]> row_tu_;     // per row with candidates: their utility sum
    std::vector<int64_t> chunk_begin_;     // per rank chunk: its first rank; chunks + 1
    LeafMap* maps_ = nullptr;              // this scan's leaf maps, one per rank
    LeafTableGuard leaf_guard_{leaf_bytes(out_.leaf_counts ? in_.n_classes : 0)};
};

// The passes after the counts where the lists are made compact
// (CompactRoots):
//   1. each list is sized, rows only, and each block given its first
//      position in it;
//   2. row blocks sort their rows by rank into the compact rows and write the
//      lists' rows (with the rows' utility sums where there is an EUCS table,
//      which is left to the search);
//   3. rank ranges sum their lists, bound terms and leaves, rows in order,
//      each row from where its candidates of the range end (sum_lists).
class CompactScan : public RowCounts {
public:
    using Rank = CompactRoots::Rank;

    explicit CompactScan(RowCounts&& counts)
        : RowCounts(std::move(counts)), roots_(*out_.compact) {}

    void run() {
        allocate();
        const int64_t pieces = rank_pieces();
        parallel_for(pieces, true, Schedule::Dynamic, 1,
                     [&](int64_t p, int) { size_lists(piece_rank(pieces, p), piece_rank(pieces, p + 1)); });
        parallel_for(n_blocks_, true, Schedule::Dynamic, 1, [&](int64_t b, int) { sort_block(b); });
        plan_ranges();
        sum_lists();
        if (out_.eucs != nullptr) size_eucs_table();
        roots_.active = true;
    }

private:
    int64_t rank_pieces() const {
        return pieces_for(static_cast<uint64_t>(n_blocks_) * static_cast<uint64_t>(H_),
                          kCellsPerPiece, std::min<int64_t>(max_pieces_, H_));
    }
    int64_t piece_rank(int64_t pieces, int64_t p) const { return split_at(H_, pieces, p); }
    bool keeps_leaves() const { return out_.leaves != nullptr && out_.leaf_limit >= 2; }

    // The compact rows, the lists' rows and the rows' utility sums, weighed
    // together first.
    void allocate() {
        const auto entries = static_cast<uint64_t>(block_entries_.back());
        const auto rows = static_cast<uint64_t>(n_rows_);
        const std::string context = "mining scan rows (entries=" + std::to_string(entries) + ")";
        uint64_t bytes = checked_mul_size_t(entries, sizeof(Rank) + sizeof(int32_t), context) +
                         checked_mul_size_t(rows + 1, sizeof(int64_t), context) +
                         checked_mul_size_t(static_cast<uint64_t>(H_),
                                            sizeof(double) + sizeof(RootBoundTerms), context);
        if (out_.eucs != nullptr) bytes += checked_mul_size_t(rows, sizeof(double), context);
        ensure_table_fits(bytes, 1, context);
        roots_.utility.assign(static_cast<std::size_t>(H_), 0.0);
        for (std::size_t x = 1; x <= n_items_; ++x)
            if (in_.rank[x] >= 0)
                roots_.utility[static_cast<std::size_t>(in_.rank[x])] = item_utility(static_cast<int32_t>(x));
        roots_.terms.assign(static_cast<std::size_t>(H_), RootBoundTerms{});
        roots_.ranks.resize(entries);
        roots_.row_begin.resize(rows + 1);
        roots_.row_begin.back() = static_cast<int64_t>(entries);
        if (out_.eucs != nullptr) roots_.row_utility.assign(rows, 0.0);
    }

    // Ranks [x0, x1): each list's length, and each block's counts turned
    // into its first position in the list.
    void size_lists(int64_t x0, int64_t x1) {
        DeadlineTicker ticker(deadline_);
        for (int64_t x = x0; x < x1; ++x) {
            if (ticker.tick()) throw_timeout();
            lists_[x].tids.resize(static_cast<std::size_t>(place_blocks_in_list(x, nullptr)));
        }
    }

    void sort_block(int64_t b) {
        int64_t* list_at = counts_.get() + b * H_;
        DeadlineTicker ticker(deadline_);
        std::vector<RowItem> row;
        RowSorter sorter(H_);
        const bool sums = !roots_.row_utility.empty();
        int64_t entry = block_entries_[b];
        for (int64_t r = block_row(b); r < block_row(b + 1); ++r) {
            if (ticker.tick()) throw_timeout();
            const auto ur = static_cast<std::size_t>(r);
            const auto& tx = in_.transactions[ur];
            roots_.row_begin[ur] = entry;
            if (is_placeholder_row(tx)) continue;
            if (row.size() < tx.size()) row.resize(tx.size());
            std::size_t m = 0;
            double tu = 0.0;
            for (const int32_t x : tx) {
                if (!is_candidate(x)) continue;
                // Every position holds its item's utility (compact_entry).
                const double u = item_utility(x);
                row[m++] = RowItem{in_.rank[x], u};
                tu += u;
            }
            if (m == 0) continue;
            sorter.sort(row.data(), m);
            if (sums) roots_.row_utility[ur] = tu;
            Rank* ranks = roots_.ranks.data() + entry;
            for (std::size_t k = 0; k < m; ++k) {
                const int32_t x = row[k].rank;
                ranks[k] = static_cast<Rank>(x);
                lists_[x].tids[static_cast<std::size_t>(list_at[x]++)] = static_cast<int32_t>(r);
            }
            entry += static_cast<int64_t>(m);
        }
    }

    // Rank ranges of about equal entries, a few per thread; each gets an
    // arena of its own for its ranks' leaf maps.
    void plan_ranges() {
        const auto entries = static_cast<uint64_t>(block_entries_.back());
        const int64_t wanted = threads_ > 1 ? 2 * static_cast<int64_t>(threads_) : 1;
        const int64_t ranges = pieces_for(entries, kWorkPerChunk, std::min<int64_t>(wanted, H_));
        range_begin_ = rank_runs(ranges, entries, [&](int64_t x) { return lists_[x].tids.size(); });
        DeadlineTicker ticker(deadline_);
        maps_ = leaf_maps_by_run(range_begin_, ticker);
    }

    // The leaves of one end rank while a range is summed: by run length t,
    // the leaf starting at rank x - t, and the run lengths in the order their
    // leaves first appear.
    struct RankLeaves {
        std::vector<LeafInfo> by_length;
        std::vector<int32_t> order;
    };

    // Where a row's candidates of a range end (one past the last), and the
    // remaining utility there: the sum of those above, from the last down.
    struct RangeMark {
        double suffix;
        int64_t end;
    };

    // A range's leaves, clock and leaf credits, kept across the windows.
    struct RangeSums {
        RangeSums(const Deadline& deadline, LeafTableGuard& guard, std::size_t ranks)
            : clock(deadline), credits(guard), leaves(ranks) {}
        StepClock clock;
        LeafCredits credits;
        std::vector<RankLeaves> leaves;
    };

    // The lists, bound terms and leaves, a window of rows at a time: row
    // blocks mark where each row's candidates of every range but the last
    // end, then each range sums its ranks of the window's rows in order.
    // Every remaining utility is summed from the row's last candidate down,
    // as a scan of the row sums it.
    void sum_lists() {
        const auto ranges = static_cast<int64_t>(range_begin_.size()) - 1;
        std::vector<std::unique_ptr<RangeSums>> sums;
        for (int64_t c = 0; c < ranges; ++c)
            sums.push_back(std::make_unique<RangeSums>(
                deadline_, leaf_guard_,
                keeps_leaves() ? static_cast<std::size_t>(range_begin_[c + 1] - range_begin_[c]) : 0));
        const int64_t marks_per_row = ranges - 1;
        const int64_t window = marks_per_row == 0 ? std::max<int64_t>(n_rows_, 1)
                                                  : std::max<int64_t>(kMarksPerWindow / marks_per_row, 1);
        std::vector<RangeMark> marks(
            static_cast<std::size_t>(std::min(window, n_rows_) * marks_per_row));
        for (int64_t r0 = 0; r0 < n_rows_; r0 += window) {
            const int64_t r1 = std::min(n_rows_, r0 + window);
            if (marks_per_row > 0) {
                const int64_t blocks = pieces_for(static_cast<uint64_t>(r1 - r0), kRowsPerMarkBlock,
                                                  max_pieces_);
                parallel_for(blocks, true, Schedule::Dynamic, 1, [&](int64_t b, int) {
                    mark_rows(r0 + split_at(r1 - r0, blocks, b), r0 + split_at(r1 - r0, blocks, b + 1),
                              r0, marks.data());
                });
            }
            parallel_for(ranges, true, Schedule::Dynamic, 1, [&](int64_t c, int) {
                sum_window(c, r0, r1, marks.data(), *sums[static_cast<std::size_t>(c)]);
            });
        }
        parallel_for(ranges, true, Schedule::Dynamic, 1, [&](int64_t c, int thread) {
            finish_range(c, *sums[static_cast<std::size_t>(c)], thread);
        });
    }

    // Rows [a, b) of the window from row r0: each row's marks, the highest
    // range's boundary first.
    void mark_rows(int64_t a, int64_t b, int64_t r0, RangeMark* marks) const {
        const auto ranges = static_cast<int64_t>(range_begin_.size()) - 1;
        const double* utility = roots_.utility.data();
        StepClock clock(deadline_);
        for (int64_t r = a; r < b; ++r) {
            clock.count(1);
            const Rank* row = roots_.row(static_cast<int32_t>(r));
            int64_t k = roots_.row_size(static_cast<int32_t>(r)) - 1;
            double suffix = 0.0;
            RangeMark* mark = marks + (r - r0) * (ranges - 1);
            for (int64_t c = ranges - 2; c >= 0; --c) {
                const int64_t end = range_begin_[c + 1];
                for (; k >= 0 && row[k] >= end; --k) suffix += utility[row[k]];
                mark[c] = RangeMark{suffix, k + 1};
            }
        }
    }

    // Range c's entries in rows [r0, r1), each row from its mark down to the
    // range's first rank.
    void sum_window(int64_t c, int64_t r0, int64_t r1, const RangeMark* marks, RangeSums& sums) {
        const auto ranges = static_cast<int64_t>(range_begin_.size()) - 1;
        const int64_t x0 = range_begin_[c];
        const bool leaves = keeps_leaves();
        const double* utility = roots_.utility.data();
        for (int64_t r = r0; r < r1; ++r) {
            sums.clock.count(1);
            const Rank* row = roots_.row(static_cast<int32_t>(r));
            int64_t k = roots_.row_size(static_cast<int32_t>(r)) - 1;
            double suffix = 0.0;
            if (c + 1 < ranges) {
                const RangeMark& mark = marks[(r - r0) * (ranges - 1) + c];
                k = mark.end - 1;
                suffix = mark.suffix;
            }
            for (; k >= 0 && row[k] >= x0; --k) {
                const int32_t x = row[k];
                const double u = utility[x];
                add_entry(x, u, suffix);
                if (leaves && k > 0 && row[k - 1] == x - 1)
                    add_leaves(r, row, k, sums.leaves[static_cast<std::size_t>(x - x0)], sums.clock,
                               sums.credits);
                suffix += u;
            }
        }
    }

    void finish_range(int64_t c, RangeSums& sums, int thread) {
        for (int64_t x = range_begin_[c]; x < range_begin_[c + 1]; ++x) {
            sums.clock.count(1);
            if (keeps_leaves()) insert_leaves(x, sums.leaves[static_cast<std::size_t>(x - range_begin_[c])]);
            if (out_.finish_list) out_.finish_list(lists_[x], thread);
        }
    }

    // One entry of list x: its utility u and remaining utility `suffix`,
    // summed as the list's entries are, with the bound term u + suffix.
    void add_entry(int32_t x, double u, double suffix) {
        UL& list = lists_[x];
        list.iutil += u;
        list.rutil += suffix;
        RootBoundTerms& terms = roots_.terms[static_cast<std::size_t>(x)];
        const double d = u + suffix;
        terms.non_negative = terms.non_negative && d >= 0.0;
        terms.sum += d;
        if (!terms.integral) return;
        terms.integral = std::nearbyint(u) == u && std::nearbyint(suffix) == suffix;
        terms.magnitude += std::fabs(u) + std::fabs(suffix);
    }

    // The leaves of candidate k of row r (rank x = row[k]): the runs of
    // consecutive ranks ending at x, shortest first, up to the leaf limit,
    // each run's utility summed from x down.
    void add_leaves(int64_t r, const Rank* row, int64_t k, RankLeaves& leaves, StepClock& clock,
                    LeafCredits& credits) const {
        const int32_t x = row[k];
        const int32_t label = leaf_label(static_cast<std::size_t>(r));
        double run_utility = roots_.utility[static_cast<std::size_t>(x)];
        for (int64_t t = 1; static_cast<uint64_t>(t) < out_.leaf_limit && t <= k &&
                            row[k - t] == x - t;
             ++t) {
            clock.count(1);
            const auto at = static_cast<std::size_t>(t - 1);
            if (leaves.by_length.size() == at) leaves.by_length.emplace_back();
            run_utility += roots_.utility[static_cast<std::size_t>(x - t)];
            add_leaf_row(leaves.by_length[at], t, run_utility, label, in_.n_classes, leaves.order,
                         credits);
        }
    }

    // The leaves enter x's map in the order a row-by-row scan creates them.
    void insert_leaves(int64_t x, RankLeaves& leaves) const {
        LeafMap& map = maps_[x];
        for (int32_t t : leaves.order)
            map.try_emplace(static_cast<int32_t>(x - t),
                            std::move(leaves.by_length[static_cast<std::size_t>(t - 1)]));
        leaves = RankLeaves{};
    }

    CompactRoots& roots_;
    std::vector<int64_t> range_begin_;  // per rank range: its first rank; ranges + 1
    LeafMap* maps_ = nullptr;           // this scan's leaf maps, one per rank
    LeafTableGuard leaf_guard_{leaf_bytes(out_.leaf_counts ? in_.n_classes : 0)};
};

void scan(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
          const Deadline& deadline) {
    RowCounts counts(in, out, lists, deadline);
    if (counts.compact()) {
        CompactScan(std::move(counts)).run();
        return;
    }
    // Narrow ranks and slots halve the sorted rows of most tables.
    if (lists.size() < static_cast<std::size_t>(std::numeric_limits<int16_t>::max()) &&
        counts.slots() <= std::numeric_limits<uint32_t>::max())
        RankedScan<int16_t, uint32_t>(std::move(counts)).run();
    else
        RankedScan<int32_t, uint64_t>(std::move(counts)).run();
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void scan_candidates(const ScanSources& in, const ScanTargets& out, std::vector<UL>& lists,
                     const Deadline& deadline, DeadlineTicker& row_ticker) {
    try {
        scan(in, out, lists, deadline);
    } catch (...) {
        if (out.eucs != nullptr) out.eucs->assign(out.eucs_cells, 0.0);
        throw;
    }
    row_ticker.advance(in.transactions.size());
}

}  // namespace dalmek
