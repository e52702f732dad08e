#include "mining/l2/l2_engines.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <type_traits>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"
#include "mining/shared/table_guard.h"

namespace dalmek {

namespace {

int32_t label_of(const std::vector<int32_t>& y, std::size_t row, int32_t n_cls) {
    const int32_t label = row < y.size() ? y[row] : -1;
    return label >= 0 && label < n_cls ? label : -1;
}

// The lists of `m` for the candidates (item ids, no rows yet), the count
// tables and the global counts; the EUCS arrays stay empty.
void start_lists(const std::vector<int32_t>& y, int32_t n_cls, const L2Candidates& candidates,
                 L2Mining& m) {
    m.candidates = candidates;
    m.H = static_cast<int64_t>(candidates.order.size());
    const std::size_t H = static_cast<std::size_t>(m.H);
    guard_candidate_tables(H, sizeof(L2UL) + (3 + static_cast<uint64_t>(n_cls)) * sizeof(int32_t));
    m.lists.assign(H, L2UL{});
    for (std::size_t r = 0; r < H; ++r) m.lists[r].item = candidates.order[r];
    m.counts.assign(l2_alloc_count<int32_t>(H, static_cast<uint64_t>(n_cls)), 0);
    m.support.assign(H, 0);
    m.global_counts.assign(static_cast<std::size_t>(n_cls), 0);
    for (int32_t label : y)
        if (label >= 0 && label < n_cls) ++m.global_counts[label];
    m.eucs = L2Eucs{};
}

// Each candidate's gain from its support and counts.
void finish_gains(const std::vector<int32_t>& y, int32_t n_cls, L2Mining& m) {
    const int64_t total = static_cast<int64_t>(y.size());
    const std::size_t classes = static_cast<std::size_t>(n_cls);
    for (std::size_t r = 0; r < m.lists.size(); ++r)
        m.lists[r].ig = l2_ig_global(m.global_counts.data(), &m.counts[r * classes],
                                     m.support[r], total, n_cls);
}

double item_utility(const TransactionDataCpp& td, int32_t id) {
    const std::size_t i = static_cast<std::size_t>(id) - 1;
    return i < td.item_iu.size() ? td.item_iu[i] : 0.0;
}

// 1 <= id <= item count, in one unsigned comparison.
bool item_in_range(int32_t id, uint32_t n_items) {
    return static_cast<uint32_t>(id) - 1u < n_items;
}

constexpr const char* kBitmapContext = "L=2 pair phase row bitmaps";
// Per thread of the row pass and per candidate: a gather's bit set, utility
// and rank, its bitmap words and cursors, and the rows it last met.
constexpr uint64_t kThreadBytesPerCandidate = 5 * sizeof(uint64_t);

// Marks a gather that needs no per-row utility (the bitmap engine's items
// have one each).
struct NoRowUtility {};

// One row's candidates by rank, highest first, through a bit set instead of
// a comparison sort. One per thread.
class RowGather {
public:
    explicit RowGather(std::size_t H)
        : words_((H + 63) / 64), present_(words_, 0), util_(H, 0.0), ranks_(H) {}

    // The number n of candidates of row r, ranks()[0 .. n) highest first and,
    // unless `utility` is NoRowUtility, util()[rank] = utility(r, j, id) for
    // each; -1 when the row lists a candidate twice.
    template <typename Utility>
    int64_t gather(const std::vector<int32_t>& row, std::size_t r, const int32_t* rank_of,
                   uint32_t n_items, Utility utility) {
        constexpr bool kRowUtility = !std::is_same<Utility, NoRowUtility>::value;
        const std::size_t H = ranks_.size();
        int32_t* const ranks = ranks_.data();
        std::size_t n = 0;
        const int32_t* ids = row.data();
        for (std::size_t j = 0; j < row.size(); ++j) {
            const int32_t id = ids[j];
            if (!item_in_range(id, n_items)) continue;
            const int32_t k = rank_of[id];
            if (k < 0) continue;
            if (n == H) return -1;  // more entries than candidates
            present_[k >> 6] |= uint64_t{1} << (k & 63);
            if constexpr (kRowUtility) util_[k] = utility(r, j, id);
            ranks[n++] = k;
        }
        std::size_t distinct = 0;
        if (n * 8 >= words_) {
            // Ascending out of the bit set, stored from the back.
            for (std::size_t w = 0; w < words_; ++w) {
                uint64_t x = present_[w];
                present_[w] = 0;
                for (; x != 0; x &= x - 1)
                    ranks[n - ++distinct] = static_cast<int32_t>(w * 64 + __builtin_ctzll(x));
            }
        } else {
            std::sort(ranks, ranks + n, std::greater<int32_t>());
            for (std::size_t i = 0; i < n; ++i) present_[ranks[i] >> 6] = 0;
            distinct = static_cast<std::size_t>(std::unique(ranks, ranks + n) - ranks);
        }
        return distinct == n ? static_cast<int64_t>(n) : -1;
    }
    const int32_t* ranks() const { return ranks_.data(); }
    const double* util() const { return util_.data(); }

private:
    std::size_t words_;
    std::vector<uint64_t> present_;
    std::vector<double> util_;
    std::vector<int32_t> ranks_;
};

// The rows in blocks of whole bitmap words: threads filling the bitmaps
// block by block never write one word together. One thread visits a block's
// rows in order.
struct RowBlocks {
    static constexpr std::size_t kRows = 64 * 8;
    std::size_t rows;
    std::size_t count() const { return (rows + kRows - 1) / kRows; }
    std::size_t first_row(std::size_t b) const { return b * kRows; }
    std::size_t end_row(std::size_t b) const { return std::min(rows, (b + 1) * kRows); }
    std::size_t first_word(std::size_t b) const { return b * (kRows / 64); }
    std::size_t end_word(std::size_t b) const { return (end_row(b) + 63) / 64; }
};

// Runs body(block, thread) for the blocks [first, last) with at most `team`
// threads; the first status other than Done skips the blocks not yet begun
// and is returned.
template <typename Body>
L2ScanStatus over_blocks(std::size_t first, std::size_t last, int team, Body body) {
    std::atomic<L2ScanStatus> status{L2ScanStatus::Done};
    parallel_for_team(team, static_cast<int64_t>(last - first), Schedule::Dynamic, 1,
                      [&](int64_t i, int thread) {
                          if (status.load(std::memory_order_relaxed) != L2ScanStatus::Done) return;
                          const L2ScanStatus s = body(first + static_cast<std::size_t>(i), thread);
                          L2ScanStatus done = L2ScanStatus::Done;
                          if (s != done) status.compare_exchange_strong(done, s);
                      });
    return status.load();
}

// Blocks [first, last) whose utility sums are formed together.
struct RowChunk {
    std::size_t first, last;
    uint64_t entries;
};

// Consecutive blocks of at most about `limit` candidate entries (one block
// at least); `block_entries` per block.
std::vector<RowChunk> chunk_blocks(const std::vector<uint64_t>& block_entries, uint64_t limit) {
    std::vector<RowChunk> chunks;
    for (std::size_t b = 0; b < block_entries.size(); ++b) {
        if (chunks.empty() || chunks.back().entries + block_entries[b] > limit)
            chunks.push_back({b, b, 0});
        chunks.back().last = b + 1;
        chunks.back().entries += block_entries[b];
    }
    return chunks;
}

}  // namespace

// ---- bitmaps -----------------------------------------------------------------

// With several threads the row pass runs in three steps, each parallel:
// entries are counted per block and candidate; then, chunk by chunk, each
// row's candidates are gathered by rank (bitmaps, row utilities and each
// entry's remaining utility written at precomputed places), and each
// candidate's sums are added over its entries of the chunk in row order, as
// the plain scan adds them. One thread takes a single pass adding the sums as
// it meets the rows, after a count only where per-row utilities need places.
struct L2BitmapEngine::RowPass {
    static constexpr uint64_t kChunkEntries = uint64_t{1} << 19;
    // Each chunk takes two regions, and every region waits for its slowest
    // thread (one the machine's other work keeps off a core): the entries go
    // in at most this many chunks of at least kChunkEntries.
    static constexpr uint64_t kMaxChunks = 8;

    RowBlocks blocks;
    std::size_t H;
    const int32_t* rank_of;
    uint32_t n_items;
    int team;                        // threads of the pass's regions
    bool parallel() const { return team > 1; }
    std::vector<RowGather> gathers;  // per thread
    // before[b * H + k]: entries of candidate k in the blocks before b, for
    // b = 0 .. blocks; below 2^31 as the rows are.
    std::vector<uint32_t> before;

    const uint32_t* before_block(std::size_t b) const { return before.data() + b * H; }

    // Fills `before`; Unsuited when a row lists a candidate twice.
    L2ScanStatus count(const TransactionDataCpp& td) {
        const std::size_t n_blocks = blocks.count();
        ensure_table_fits(checked_mul_size_t(n_blocks + 1, H, kBitmapContext), sizeof(uint32_t),
                          kBitmapContext);
        before.assign(l2_alloc_count<uint32_t>(n_blocks + 1, H), 0);
        // Per thread, the last row (+ 1) that held each candidate.
        std::vector<std::vector<uint32_t>> seen(gathers.size(), std::vector<uint32_t>(H, 0));
        const L2ScanStatus status = over_blocks(0, n_blocks, team, [&](std::size_t b, int t) {
            uint32_t* count = before.data() + (b + 1) * H;
            uint32_t* last = seen[static_cast<std::size_t>(t)].data();
            for (std::size_t r = blocks.first_row(b); r < blocks.end_row(b); ++r) {
                const uint32_t stamp = static_cast<uint32_t>(r) + 1;
                for (int32_t id : td.transactions[r]) {
                    if (!item_in_range(id, n_items) || rank_of[id] < 0) continue;
                    const std::size_t k = static_cast<std::size_t>(rank_of[id]);
                    if (last[k] == stamp) return L2ScanStatus::Unsuited;
                    last[k] = stamp;
                    ++count[k];
                }
            }
            return L2ScanStatus::Done;
        });
        if (status != L2ScanStatus::Done) return status;
        for (std::size_t b = 1; b <= n_blocks; ++b) {
            uint32_t* row = before.data() + b * H;
            const uint32_t* prev = row - H;
            for (std::size_t k = 0; k < H; ++k) row[k] += prev[k];
        }
        return status;
    }

    uint64_t chunk_entries(const std::vector<uint64_t>& block_entries) const {
        uint64_t total = 0;
        for (uint64_t e : block_entries) total += e;
        const uint64_t largest = *std::max_element(block_entries.begin(), block_entries.end());
        // Every chunk but the last then holds more than total / kMaxChunks.
        return std::max(kChunkEntries, (total + kMaxChunks - 1) / kMaxChunks + largest);
    }

    std::vector<uint64_t> block_entries() const {
        std::vector<uint64_t> entries(blocks.count(), 0);
        for (std::size_t b = 0; b < entries.size(); ++b)
            for (std::size_t k = 0; k < H; ++k)
                entries[b] += before_block(b + 1)[k] - before_block(b)[k];
        return entries;
    }
};

bool L2BitmapEngine::suits(const TransactionDataCpp& td, const L2Candidates& candidates) {
    // The row pass counts a candidate's rows in 32 bits, the plain path in int32.
    if (td.transactions.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    uint64_t entries = 0;
    for (const auto& row : td.transactions) entries += row.size();
    const uint64_t words = (static_cast<uint64_t>(td.transactions.size()) + 63) / 64;
    // Against the plain path's row lists (a row index and a utility per entry).
    const long double bitmap_bytes = static_cast<long double>(candidates.order.size()) * words * 8;
    return bitmap_bytes <= static_cast<long double>(entries) * 12 * kMaxBitmapOverRows;
}

L2ScanStatus L2BitmapEngine::scan(const TransactionDataCpp& td, const std::vector<int32_t>& y,
                                  int32_t n_cls, const L2Candidates& candidates,
                                  DeadlineTicker& ticker, L2Mining& m) {
    const char* const kContext = kBitmapContext;
    const std::size_t rows = td.transactions.size();
    const uint64_t H = candidates.order.size();
    words_ = (rows + 63) / 64;
    n_cls_ = n_cls;
    unlabeled_ = false;
    for (std::size_t r = 0; r < rows && !unlabeled_; ++r) unlabeled_ = label_of(y, r, n_cls) < 0;
    n_masks_ = n_cls - 1 + (unlabeled_ ? 1 : 0);
    RowPass pass{RowBlocks{rows}, static_cast<std::size_t>(H), nullptr,
                 static_cast<uint32_t>(td.item_twu.size()), 1, {}, {}};
    per_row_ = !td.transaction_utils.empty();
    // The bitmaps and masks; per candidate its word range, sums and counts
    // per block; per thread a gather and its cursors. The team is as large
    // as the budget holds beside them, and beside the block counts that only
    // a team needs.
    const uint64_t bitmaps = H + static_cast<uint64_t>(n_masks_);
    const uint64_t bitmap_bytes =
        checked_mul_size_t(checked_mul_size_t(bitmaps, words_, kContext), sizeof(uint64_t), kContext);
    const uint64_t team_counts =
        per_row_ ? 0 : checked_mul_size_t(pass.blocks.count() + 1, H * sizeof(uint32_t), kContext);
    pass.team = team_fitting_remaining_budget(
        loop_team(static_cast<int64_t>(pass.blocks.count()), Schedule::Dynamic, 1,
                  omp_get_max_threads()),
        bitmap_bytes + team_counts, checked_mul_size_t(H, kThreadBytesPerCandidate, kContext));
    const std::size_t threads = static_cast<std::size_t>(pass.team);
    ensure_table_fits(bitmap_bytes, 1, kContext);
    guard_candidate_tables(H, 8 * sizeof(uint64_t));
    ensure_table_fits(checked_mul_size_t(threads, H, kContext), kThreadBytesPerCandidate, kContext);
    bits_.reset(new uint64_t[l2_alloc_count<uint64_t>(H, words_)]);
    masks_.reset(new uint64_t[l2_alloc_count<uint64_t>(static_cast<uint64_t>(n_masks_), words_)]);
    start_lists(y, n_cls, candidates, m);
    pass.rank_of = m.candidates.rank.data();
    pass.gathers.assign(threads, RowGather(pass.H));
    if ((pass.parallel() || per_row_) && pass.count(td) != L2ScanStatus::Done)
        return L2ScanStatus::Unsuited;
    row_start_.assign(per_row_ ? H : 0, 0);
    uint64_t entries = 0;
    for (std::size_t k = 0; k < row_start_.size(); ++k) {
        row_start_[k] = entries;
        entries += pass.before_block(pass.blocks.count())[k];
    }
    ensure_table_fits(entries, sizeof(double), kContext);  // the row utilities
    row_utils_.reset(per_row_ ? new double[static_cast<std::size_t>(entries)] : nullptr);
    utility_.assign(H, per_row_ ? -std::numeric_limits<double>::infinity() : 0.0);
    if (!per_row_)
        for (std::size_t k = 0; k < H; ++k) utility_[k] = item_utility(td, candidates.order[k]);
    lo_.assign(H, words_);
    hi_.assign(H, 0);
    std::vector<double> iutil(H, 0.0), rutil(H, 0.0);
    bool unusual = false;  // a negative or NaN utility
    const L2ScanStatus status = fill_rows(td, y, ticker, pass, iutil, rutil, unusual);
    if (status != L2ScanStatus::Done) return status;
    ticker.advance(rows);
    finish_candidates(iutil, rutil, pass.parallel(), m);
    finish_gains(y, n_cls, m);
    // With no negative or NaN utility a TU cell is never below the pair's own
    // utility, so only then can the pre-filter drop a pair the heap could take.
    eucs_ = unusual && eucs_enabled_for(td.transactions, m.candidates.rank, m.H,
                                        /*nan_density_enables=*/true);
    if (!eucs_) return status;
    return fill_row_tu(td, ticker, pass);
}

// The bitmaps, masks, row utilities and each candidate's sums: in one pass
// with one thread, else chunk by chunk. Each block of a chunk owns one
// stretch of the chunk's buffers, candidate by candidate in row order, so
// that a thread's scattered writes stay within a small region; the sums then
// read each candidate's pieces block by block.
L2ScanStatus L2BitmapEngine::fill_rows(const TransactionDataCpp& td,
                                       const std::vector<int32_t>& y, DeadlineTicker& ticker,
                                       RowPass& pass, std::vector<double>& iutil,
                                       std::vector<double>& rutil, bool& unusual) {
    const std::size_t H = pass.H;
    std::vector<std::vector<uint64_t>> words(pass.gathers.size(), std::vector<uint64_t>(H));
    const auto& utils = td.transaction_utils;
    const auto row_utility = [&](std::size_t r, std::size_t j, int32_t id) {
        // TransactionDataCpp::utility_at, without a call per entry
        return r < utils.size() && j < utils[r].size() ? utils[r][j] : item_utility(td, id);
    };
    // Block b's rows in order: its mask and bitmap words, and each candidate
    // entry handed to entry(k, u, above, per_row) with the utility of the
    // row's higher-ranked candidates.
    const auto scan_block = [&](std::size_t b, int t, auto utility, auto entry) {
        constexpr bool kPerRow = !std::is_same<decltype(utility), NoRowUtility>::value;
        uint64_t* const word = words[static_cast<std::size_t>(t)].data();
        std::fill(word, word + H, 0);
        const std::size_t w0 = pass.blocks.first_word(b), w1 = pass.blocks.end_word(b);
        for (int32_t c = 0; c < n_masks_; ++c)
            std::fill(masks_.get() + c * words_ + w0, masks_.get() + c * words_ + w1, 0);
        RowGather& gather = pass.gathers[static_cast<std::size_t>(t)];
        const std::size_t end = pass.blocks.end_row(b);
        for (std::size_t r = pass.blocks.first_row(b); r < end; ++r) {
            if (ticker.passed_at(r + 1)) return L2ScanStatus::TimedOut;
            const std::size_t w = r / 64;
            const uint64_t bit = uint64_t{1} << (r % 64);
            const int32_t label = label_of(y, r, n_cls_);
            const int32_t mask = label < 0 ? (unlabeled_ ? n_cls_ - 1 : -1)
                                           : (label < n_cls_ - 1 ? label : -1);
            if (mask >= 0) masks_[static_cast<std::size_t>(mask) * words_ + w] |= bit;
            const int64_t n =
                gather.gather(td.transactions[r], r, pass.rank_of, pass.n_items, utility);
            if (n < 0) return L2ScanStatus::Unsuited;
            const int32_t* ranks = gather.ranks();
            const double* row_util = kPerRow ? gather.util() : utility_.data();
            double above = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const std::size_t k = static_cast<std::size_t>(ranks[i]);
                const double u = row_util[k];
                entry(k, u, above, std::integral_constant<bool, kPerRow>{});
                above += u;
                word[k] |= bit;
            }
            // A word is stored once full, zeros included: nothing else writes it.
            if (r % 64 == 63 || r + 1 == end) {
                for (std::size_t k = 0; k < H; ++k) {
                    bits_[k * words_ + w] = word[k];
                    word[k] = 0;
                }
            }
        }
        return L2ScanStatus::Done;
    };
    const auto fill_block = [&](std::size_t b, int t, auto entry) {
        return per_row_ ? scan_block(b, t, row_utility, entry)
                        : scan_block(b, t, NoRowUtility{}, entry);
    };
    if (!pass.parallel()) {
        // The sums are added as the rows are met, which is row order.
        std::vector<uint64_t> next(row_start_);  // each candidate's next row utility
        return over_blocks(0, pass.blocks.count(), 1, [&](std::size_t b, int t) {
            return fill_block(b, t, [&](std::size_t k, double u, double above, auto per_row) {
                iutil[k] += u;
                rutil[k] += above;
                unusual = unusual || !(u >= 0);
                if constexpr (decltype(per_row)::value) {
                    row_utils_[next[k]++] = u;
                    if (u > utility_[k]) utility_[k] = u;  // NaN never
                }
            });
        });
    }
    const std::vector<uint64_t> block_entries = pass.block_entries();
    const std::vector<RowChunk> chunks =
        chunk_blocks(block_entries, pass.chunk_entries(block_entries));
    uint64_t widest = 0;
    std::size_t most_blocks = 0;
    for (const RowChunk& c : chunks) {
        widest = std::max(widest, c.entries);
        most_blocks = std::max(most_blocks, c.last - c.first);
    }
    // The chunk's buffers serve the team only: without room for them the
    // rows are filled by one thread, as with one thread.
    const uint64_t chunk_bytes =
        checked_mul_size_t(widest, (per_row_ ? 2 : 1) * sizeof(double), kBitmapContext) +
        checked_mul_size_t(checked_mul_size_t(most_blocks, H, kBitmapContext),
                           2 * sizeof(uint64_t), kBitmapContext);
    if (!fits_remaining_budget(chunk_bytes)) {
        pass.team = 1;
        return fill_rows(td, y, ticker, pass, iutil, rutil, unusual);
    }
    ensure_table_fits(widest, (per_row_ ? 2 : 1) * sizeof(double), kBitmapContext);
    ensure_table_fits(checked_mul_size_t(most_blocks, H, kBitmapContext), sizeof(uint64_t),
                      kBitmapContext);
    // Per entry of the chunk: the utility of the row's higher-ranked
    // candidates and, with per-row utilities, its own.
    std::unique_ptr<double[]> remaining(new double[static_cast<std::size_t>(widest)]);
    std::unique_ptr<double[]> own(per_row_ ? new double[static_cast<std::size_t>(widest)] : nullptr);
    // start[i * H + k]: where the chunk's i-th block keeps candidate k's entries.
    std::vector<uint64_t> start(l2_alloc_count<uint64_t>(most_blocks, H));
    std::vector<uint64_t> block_start(most_blocks);
    std::vector<std::vector<uint64_t>> cursors(pass.gathers.size(), std::vector<uint64_t>(H));
    std::vector<char> bad(H, 0);  // per candidate: a negative or NaN utility
    for (const RowChunk& chunk : chunks) {
        uint64_t at = 0;
        for (std::size_t b = chunk.first; b < chunk.last; ++b) {
            block_start[b - chunk.first] = at;
            at += block_entries[b];
        }
        const L2ScanStatus status =
            over_blocks(chunk.first, chunk.last, pass.team, [&](std::size_t b, int t) {
                const uint32_t *lo = pass.before_block(b), *hi = pass.before_block(b + 1);
                uint64_t* const where = start.data() + (b - chunk.first) * H;
                uint64_t* const cursor = cursors[static_cast<std::size_t>(t)].data();
                uint64_t next = block_start[b - chunk.first];
                for (std::size_t k = 0; k < H; ++k) {
                    where[k] = cursor[k] = next;
                    next += hi[k] - lo[k];
                }
                double* const rem = remaining.get();
                double* const mine = own.get();
                return fill_block(b, t, [&](std::size_t k, [[maybe_unused]] double u, double above,
                                                auto per_row) {
                    const uint64_t p = cursor[k]++;
                    rem[p] = above;
                    if constexpr (decltype(per_row)::value) mine[p] = u;
                });
            });
        if (status != L2ScanStatus::Done) return status;
        // Each candidate's sums go on over its entries of the chunk in row order.
        parallel_for(static_cast<int64_t>(H), pass.parallel(), Schedule::Dynamic, 8,
                     [&](int64_t kk, int) {
            const std::size_t k = static_cast<std::size_t>(kk);
            double iu = iutil[k], ru = rutil[k];
            double largest = utility_[k];
            bool b_bad = bad[k] != 0;
            uint64_t out = per_row_ ? row_start_[k] + pass.before_block(chunk.first)[k] : 0;
            for (std::size_t b = chunk.first; b < chunk.last; ++b) {
                const uint32_t n = pass.before_block(b + 1)[k] - pass.before_block(b)[k];
                const uint64_t p = start[(b - chunk.first) * H + k];
                const double* rem = remaining.get() + p;
                if (per_row_) {
                    const double* u = own.get() + p;
                    for (uint32_t i = 0; i < n; ++i) {
                        iu += u[i];
                        ru += rem[i];
                        b_bad = b_bad || !(u[i] >= 0);
                        if (u[i] > largest) largest = u[i];  // NaN never
                    }
                    std::copy(u, u + n, row_utils_.get() + out);
                    out += n;
                } else {
                    const double u = utility_[k];
                    for (uint32_t i = 0; i < n; ++i) {
                        iu += u;
                        ru += rem[i];
                    }
                    b_bad = b_bad || (n > 0 && !(u >= 0));
                }
            }
            iutil[k] = iu;
            rutil[k] = ru;
            utility_[k] = largest;
            bad[k] = b_bad ? 1 : 0;
        });
    }
    unusual = std::find(bad.begin(), bad.end(), 1) != bad.end();
    return L2ScanStatus::Done;
}

// Per candidate: its word range, support and class counts.
void L2BitmapEngine::finish_candidates(const std::vector<double>& iutil,
                                       const std::vector<double>& rutil, bool parallel,
                                       L2Mining& m) {
    const std::size_t H = static_cast<std::size_t>(m.H);
    const std::size_t classes = static_cast<std::size_t>(n_cls_);
    const int team = loop_team(static_cast<int64_t>(H), Schedule::Dynamic, 8,
                               parallel ? omp_get_max_threads() : 1);
    std::vector<Scratch> scratch;
    for (int t = 0; t < team; ++t) scratch.push_back(make_scratch());
    parallel_for_team(team, static_cast<int64_t>(H), Schedule::Dynamic, 8, [&](int64_t kk, int t) {
        const std::size_t k = static_cast<std::size_t>(kk);
        const uint64_t* x = bits(static_cast<int32_t>(k));
        std::size_t lo = 0, hi = words_;
        while (lo < hi && x[lo] == 0) ++lo;
        while (hi > lo && x[hi - 1] == 0) --hi;
        if (lo < hi) {
            lo_[k] = lo;
            hi_[k] = hi;
        }
        const uint64_t support = and_popcount(x, x, lo, hi);
        Scratch& s = scratch[static_cast<std::size_t>(t)];
        class_counts(x, x, lo, hi, support, s);
        std::copy(s.counts.begin(), s.counts.end(), m.counts.begin() + k * classes);
        m.support[k] = static_cast<int32_t>(support);
        m.lists[k].iutil = iutil[k];
        m.lists[k].rutil = rutil[k];
    });
}

// Each row's sum in rank order, as the EUCS cells add it.
L2ScanStatus L2BitmapEngine::fill_row_tu(const TransactionDataCpp& td, DeadlineTicker& ticker,
                                         RowPass& pass) {
    const std::size_t rows = td.transactions.size();
    ensure_table_fits(rows, sizeof(double), kBitmapContext);
    row_tu_.assign(rows, 0.0);
    const auto& utils = td.transaction_utils;
    const L2ScanStatus status =
        over_blocks(0, pass.blocks.count(), pass.team, [&](std::size_t b, int t) {
            RowGather& gather = pass.gathers[static_cast<std::size_t>(t)];
            for (std::size_t r = pass.blocks.first_row(b); r < pass.blocks.end_row(b); ++r) {
                if (ticker.passed_at(r + 1)) return L2ScanStatus::TimedOut;
                const int64_t n = gather.gather(
                    td.transactions[r], r, pass.rank_of, pass.n_items,
                    [&](std::size_t row, std::size_t j, int32_t id) {
                        if (!per_row_) return utility_[static_cast<std::size_t>(pass.rank_of[id])];
                        return row < utils.size() && j < utils[row].size() ? utils[row][j]
                                                                           : item_utility(td, id);
                    });
                if (n < 0) return L2ScanStatus::Unsuited;
                double tu = 0.0;
                for (int64_t i = n; i-- > 0;) tu += gather.util()[gather.ranks()[i]];
                row_tu_[r] = tu;
            }
            return L2ScanStatus::Done;
        });
    if (status == L2ScanStatus::Done) ticker.advance(rows);
    return status;
}

L2BitmapEngine::Scratch L2BitmapEngine::make_scratch() const {
    Scratch s;
    s.wide.assign(static_cast<std::size_t>(std::max(n_masks_, 1)), 0);
    s.counts.assign(static_cast<std::size_t>(n_cls_), 0);
    return s;
}

// Counts per class from the masks; the last class is what the others and the
// rows of no class leave of the support.
void L2BitmapEngine::class_counts(const uint64_t* x, const uint64_t* z, std::size_t lo,
                                  std::size_t hi, uint64_t support, Scratch& s) const {
    std::fill(s.wide.begin(), s.wide.end(), 0);
    if (n_masks_ > 0)
        and_popcount_masked(x, z, masks_.get(), words_, n_masks_, lo, hi, s.wide.data());
    int64_t rest = static_cast<int64_t>(support);
    for (int32_t c = 0; c + 1 < n_cls_; ++c) {
        s.counts[c] = static_cast<int32_t>(s.wide[c]);
        rest -= s.wide[c];
    }
    if (unlabeled_) rest -= s.wide[static_cast<std::size_t>(n_cls_) - 1];
    s.counts[static_cast<std::size_t>(n_cls_) - 1] = static_cast<int32_t>(rest);
}


double L2BitmapEngine::row_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const {
    const uint64_t *x = bits(a), *z = bits(b);
    const double *ua = row_utils_.get() + row_start_[a], *ub = row_utils_.get() + row_start_[b];
    // Positions in each list: the rows of the item before the common row.
    uint64_t ia = and_popcount(x, x, lo_[a], lo), ib = and_popcount(z, z, lo_[b], lo);
    double sum = 0.0;
    for (std::size_t w = lo; w < hi; ++w) {
        for (uint64_t common = x[w] & z[w]; common != 0; common &= common - 1) {
            const uint64_t below = (common & (~common + 1)) - 1;
            sum += ua[ia + __builtin_popcountll(x[w] & below)] +
                   ub[ib + __builtin_popcountll(z[w] & below)];
        }
        ia += __builtin_popcountll(x[w]);
        ib += __builtin_popcountll(z[w]);
    }
    return sum;
}

double L2BitmapEngine::tu_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const {
    const uint64_t *x = bits(a), *z = bits(b);
    double sum = 0.0;
    for (std::size_t w = lo; w < hi; ++w)
        for (uint64_t common = x[w] & z[w]; common != 0; common &= common - 1)
            sum += row_tu_[w * 64 + static_cast<std::size_t>(__builtin_ctzll(common))];
    return sum;
}

bool L2BitmapEngine::same_rows(const L2Mining&, int32_t a, int32_t b1, int32_t b2,
                               Scratch&) const {
    const uint64_t *x = bits(a), *z1 = bits(b1), *z2 = bits(b2);
    for (std::size_t w = lo_[a]; w < hi_[a]; ++w)
        if ((x[w] & z1[w]) != (x[w] & z2[w])) return false;
    return true;
}

// ---- merge -------------------------------------------------------------------

bool L2MergeEngine::same_rows(const L2Mining& m, int32_t a, int32_t b1, int32_t b2,
                              Scratch& s) const {
    l2_intersect_rows(m.lists[a], m.lists[b1], s.rows1);
    l2_intersect_rows(m.lists[a], m.lists[b2], s.rows2);
    return s.rows1 == s.rows2;
}

uint64_t L2RowSetGroups::key_of(const L2PairStats& st, int32_t n_cls) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 0x100000001b3ULL;
    };
    mix(static_cast<uint64_t>(st.support));
    for (int32_t c = 0; c < n_cls; ++c) mix(static_cast<uint32_t>(st.counts[c]));
    return h;
}

}  // namespace dalmek
