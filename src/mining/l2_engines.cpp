#include "mining/l2_engines.h"

#include <cmath>
#include <functional>
#include <type_traits>

#include "core/memory_guard.h"
#include "mining/table_guard.h"

namespace dalmek {

namespace {

bool is_placeholder(const std::vector<int32_t>& row) { return row.size() == 1 && row[0] == -1; }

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

// Marks a scan that needs no per-row utility (the bitmap engine's items
// have one each).
struct NoRowUtility {};

// One pass over the rows in which each row's candidates come out by rank,
// highest first, through a bit set instead of a comparison sort:
// on_row(r, ranks, n, utility by rank) sees every row (n = 0 for a
// placeholder) and returns false when the record does not suit the engine.
// Unsuited then, or when a row lists a candidate twice.
template <typename Utility, typename OnRow>
L2ScanStatus scan_rows(const TransactionDataCpp& td, const std::vector<int32_t>& rank,
                       std::size_t H, DeadlineTicker& ticker, Utility utility, OnRow on_row) {
    constexpr bool kRowUtility = !std::is_same<Utility, NoRowUtility>::value;
    const uint32_t n_items = static_cast<uint32_t>(td.item_twu.size());
    const int32_t* const rank_of = rank.data();
    const std::size_t words = (H + 63) / 64;
    std::vector<uint64_t> present(words, 0);
    std::vector<double> row_util(kRowUtility ? H : 0, 0.0);
    std::vector<int32_t> rank_buffer(H);
    int32_t* const ranks = rank_buffer.data();
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        if (ticker.tick()) return L2ScanStatus::TimedOut;
        const std::vector<int32_t>& row = td.transactions[r];
        std::size_t n = 0;
        if (!is_placeholder(row)) {
            const int32_t* ids = row.data();
            for (std::size_t j = 0; j < row.size(); ++j) {
                const int32_t id = ids[j];
                // 1 <= id <= item count, in one unsigned comparison
                if (static_cast<uint32_t>(id) - 1u >= n_items) continue;
                const int32_t k = rank_of[id];
                if (k < 0) continue;
                if (n == H) return L2ScanStatus::Unsuited;  // more entries than candidates
                present[k >> 6] |= uint64_t{1} << (k & 63);
                if constexpr (kRowUtility) row_util[k] = utility(r, j, id);
                ranks[n++] = k;
            }
            std::size_t distinct = 0;
            if (n * 8 >= words) {
                // Ascending out of the bit set, stored from the back.
                for (std::size_t w = 0; w < words; ++w) {
                    uint64_t x = present[w];
                    present[w] = 0;
                    for (; x != 0; x &= x - 1)
                        ranks[n - ++distinct] = static_cast<int32_t>(w * 64 + __builtin_ctzll(x));
                }
            } else {
                std::sort(ranks, ranks + n, std::greater<int32_t>());
                for (std::size_t i = 0; i < n; ++i) present[ranks[i] >> 6] = 0;
                distinct = static_cast<std::size_t>(std::unique(ranks, ranks + n) - ranks);
            }
            if (distinct != n) return L2ScanStatus::Unsuited;
        }
        if (!on_row(r, ranks, n, row_util)) return L2ScanStatus::Unsuited;
    }
    return L2ScanStatus::Done;
}

double item_utility(const TransactionDataCpp& td, int32_t id) {
    const std::size_t i = static_cast<std::size_t>(id) - 1;
    return i < td.item_iu.size() ? td.item_iu[i] : 0.0;
}

}  // namespace

// ---- bitmaps -----------------------------------------------------------------

bool L2BitmapEngine::suits(const TransactionDataCpp& td, const L2Candidates& candidates) {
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
    static const char* const kContext = "L=2 pair phase row bitmaps";
    const std::size_t rows = td.transactions.size();
    const uint64_t H = candidates.order.size();
    words_ = (rows + 63) / 64;
    n_cls_ = n_cls;
    unlabeled_ = false;
    for (std::size_t r = 0; r < rows && !unlabeled_; ++r) unlabeled_ = label_of(y, r, n_cls) < 0;
    n_masks_ = n_cls - 1 + (unlabeled_ ? 1 : 0);
    // The bitmaps and masks, and per candidate its word range, sums and word.
    const uint64_t bitmaps = H + static_cast<uint64_t>(n_masks_);
    ensure_table_fits(checked_mul_size_t(bitmaps, words_, kContext), sizeof(uint64_t), kContext);
    guard_candidate_tables(H, 6 * sizeof(uint64_t));
    bits_.assign(l2_alloc_count<uint64_t>(H, words_), 0);
    masks_.assign(l2_alloc_count<uint64_t>(static_cast<uint64_t>(n_masks_), words_), 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const int32_t label = label_of(y, r, n_cls);
        const int32_t mask = label < 0 ? (unlabeled_ ? n_cls - 1 : -1)
                                       : (label < n_cls - 1 ? label : -1);
        if (mask >= 0)
            masks_[static_cast<std::size_t>(mask) * words_ + r / 64] |= uint64_t{1} << (r % 64);
    }
    per_row_ = !td.transaction_utils.empty();
    uint64_t entries = 0;
    if (per_row_)
        for (const auto& row : td.transactions) entries += row.size();
    ensure_table_fits(entries, sizeof(double), kContext);  // the row utilities
    row_utils_.assign(per_row_ ? H : 0, {});
    if (per_row_) reserve_row_utilities(td, candidates.rank);
    utility_.assign(H, per_row_ ? -std::numeric_limits<double>::infinity() : 0.0);
    if (!per_row_)
        for (std::size_t k = 0; k < H; ++k) utility_[k] = item_utility(td, candidates.order[k]);
    lo_.assign(H, words_);
    hi_.assign(H, 0);
    start_lists(y, n_cls, candidates, m);
    // Supports and counts come from the bitmaps afterwards; the sums are
    // added row by row as the plain scan adds them.
    std::vector<double> iutil(H, 0.0), rutil(H, 0.0);
    std::vector<uint64_t> word(H, 0);  // each candidate's current word, stored once full
    const auto store = [&](std::size_t w) {
        for (std::size_t k = 0; k < H; ++k) {
            if (word[k] == 0) continue;
            bits_[k * words_ + w] = word[k];
            word[k] = 0;
            lo_[k] = std::min(lo_[k], w);
            hi_[k] = w + 1;
        }
    };
    bool unusual = false;  // a negative or NaN utility
    const auto add_row = [&](std::size_t r, const int32_t* ranks, std::size_t n, auto utility_of) {
        const uint64_t bit = uint64_t{1} << (r % 64);
        double suffix = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const int32_t k = ranks[i];
            const double u = utility_of(k);
            unusual = unusual || !(u >= 0);
            iutil[k] += u;
            rutil[k] += suffix;
            suffix += u;
            word[k] |= bit;
        }
        if (r % 64 == 63 || r + 1 == rows) store(r / 64);
    };
    const auto& utils = td.transaction_utils;
    const auto row_utility = [&](std::size_t r, std::size_t j, int32_t id) {
        // TransactionDataCpp::utility_at, without a call per entry
        return r < utils.size() && j < utils[r].size() ? utils[r][j] : item_utility(td, id);
    };
    L2ScanStatus status;
    if (per_row_) {
        status = scan_rows(
            td, m.candidates.rank, H, ticker, row_utility,
            [&](std::size_t r, const int32_t* ranks, std::size_t n, const std::vector<double>& util) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double u = util[ranks[i]];
                    row_utils_[ranks[i]].push_back(u);
                    if (u > utility_[ranks[i]]) utility_[ranks[i]] = u;  // NaN never
                }
                add_row(r, ranks, n, [&](int32_t k) { return util[k]; });
                return true;
            });
    } else {
        status = scan_rows(
            td, m.candidates.rank, H, ticker, NoRowUtility{},
            [&](std::size_t r, const int32_t* ranks, std::size_t n, const std::vector<double>&) {
                add_row(r, ranks, n, [&](int32_t k) { return utility_[k]; });
                return true;
            });
    }
    if (status != L2ScanStatus::Done) return status;
    Scratch s = make_scratch();
    for (std::size_t k = 0; k < H; ++k) {
        const uint64_t* x = bits(static_cast<int32_t>(k));
        const uint64_t support = l2_and_popcount(x, x, lo_[k], hi_[k]);
        class_counts(x, x, lo_[k], hi_[k], support, s);
        std::copy(s.counts.begin(), s.counts.end(), m.counts.begin() + k * n_cls);
        m.support[k] = static_cast<int32_t>(support);
        m.lists[k].iutil = iutil[k];
        m.lists[k].rutil = rutil[k];
    }
    finish_gains(y, n_cls, m);
    // With no negative or NaN utility a TU cell is never below the pair's own
    // utility, so only then can the pre-filter drop a pair the heap could take.
    eucs_ = unusual && eucs_enabled_for(td.transactions, m.candidates.rank, m.H,
                                        /*nan_density_enables=*/true);
    if (!eucs_) return status;
    // Each row's sum in rank order, as the EUCS cells add it.
    ensure_table_fits(rows, sizeof(double), kContext);
    row_tu_.assign(rows, 0.0);
    return scan_rows(
        td, m.candidates.rank, H, ticker,
        [&](std::size_t r, std::size_t j, int32_t id) {
            return per_row_ ? row_utility(r, j, id) : utility_[m.candidates.rank[id]];
        },
        [&](std::size_t r, const int32_t* ranks, std::size_t n, const std::vector<double>& util) {
            double tu = 0.0;
            for (std::size_t i = n; i-- > 0;) tu += util[ranks[i]];
            row_tu_[r] = tu;
            return true;
        });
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
        l2_and_popcount_masked(x, z, masks_.data(), words_, n_masks_, lo, hi, s.wide.data());
    int64_t rest = static_cast<int64_t>(support);
    for (int32_t c = 0; c + 1 < n_cls_; ++c) {
        s.counts[c] = static_cast<int32_t>(s.wide[c]);
        rest -= s.wide[c];
    }
    if (unlabeled_) rest -= s.wide[static_cast<std::size_t>(n_cls_) - 1];
    s.counts[static_cast<std::size_t>(n_cls_) - 1] = static_cast<int32_t>(rest);
}

// Each candidate's list sized to its rows up front: the lists together are
// as large as the record's own utilities.
void L2BitmapEngine::reserve_row_utilities(const TransactionDataCpp& td,
                                           const std::vector<int32_t>& rank) {
    std::vector<uint32_t> rows_of(row_utils_.size(), 0);
    const uint32_t n_items = static_cast<uint32_t>(td.item_twu.size());
    for (const auto& row : td.transactions)
        for (int32_t id : row)
            if (static_cast<uint32_t>(id) - 1u < n_items && rank[id] >= 0) ++rows_of[rank[id]];
    for (std::size_t k = 0; k < row_utils_.size(); ++k) row_utils_[k].reserve(rows_of[k]);
}

double L2BitmapEngine::row_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const {
    const uint64_t *x = bits(a), *z = bits(b);
    const double *ua = row_utils_[a].data(), *ub = row_utils_[b].data();
    // Positions in each list: the rows of the item before the common row.
    uint64_t ia = l2_and_popcount(x, x, lo_[a], lo), ib = l2_and_popcount(z, z, lo_[b], lo);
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
