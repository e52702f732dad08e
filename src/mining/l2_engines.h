// Three ways of meeting one outer candidate with every higher-ranked one in
// the L = 2 pair phase. Each gives a pair exactly the support, class counts
// and utility of a merge of the two row lists (the same terms added in
// increasing row order), so the miners' gates see the same numbers whichever
// runs; they differ in what they cost and in the records they can serve:
// - bitmaps: no utility negative, infinite or NaN; per-candidate row bitmaps
//   met by AND + popcount, pairs skipped by a bound on their utility (support
//   times the two items' largest utilities) before any bit is counted, the
//   utility formed only for the pairs that pass;
// - row scan: any utilities; each outer item walks its own rows and adds to
//   every higher-ranked item of the row, so its cost follows the pairs that
//   occur; the EUCS cells are rebuilt on the fly where they can matter;
// - merge: the plain row-list intersections with the EUCS arrays, for
//   records that list an item twice in one row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "mining/eucs_switches.h"
#include "mining/l2_common.h"
#include "mining/l2_popcount.h"

namespace dalmek {

// What a caller wants of one second item of an outer item.
struct L2Want {
    bool skip = false;
    // A pair whose utility is not above 0 or is below the floor may be dropped.
    double floor = -std::numeric_limits<double>::infinity();
    // The pair is dropped when an EUCS cell in use is below the floor.
    bool eucs = false;
};

// One pair an engine did not drop; `counts` is valid during the callback.
struct L2PairStats {
    int32_t second;
    int64_t support;
    double utility;
    double tu;            // EUCS cells where the engine keeps them, else +inf
    double pair_utility;
    const int32_t* counts;  // n_cls class counts
};

enum class L2ScanStatus { Done, TimedOut, Unsuited };

class L2BitmapEngine {
public:
    // Its bound prunes well only with the serial threshold of each outer
    // item, which collectors running ahead do not have; the pairs that pass
    // cost little, so the pair phase stays on the calling thread.
    static constexpr bool kParallelPairs = false;
    struct Scratch {
        std::vector<int64_t> wide;
        std::vector<int32_t> counts;
    };
    static bool suits(const TransactionDataCpp& td, const L2Candidates& candidates);
    L2ScanStatus scan(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                      const L2Candidates& candidates, DeadlineTicker& ticker, L2Mining& m);
    Scratch make_scratch() const;
    // Calls want(b) for b = a + 1 .. H - 1 in order, emit(stats) for the pairs kept.
    template <typename Want, typename Emit>
    void visit(const L2Mining& m, int32_t a, Want want, Emit emit, Scratch& s) const;
    bool same_rows(const L2Mining& m, int32_t a, int32_t b1, int32_t b2, Scratch& s) const;

private:
    const uint64_t* bits(int32_t rank) const {
        return bits_.data() + static_cast<std::size_t>(rank) * words_;
    }
    void class_counts(const uint64_t* x, const uint64_t* z, std::size_t lo, std::size_t hi,
                      uint64_t support, Scratch& s) const;
    // The pair's utility from the row utilities, common rows in order.
    double row_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const;

    std::size_t words_ = 0;  // per bitmap
    int32_t n_cls_ = 1;
    int32_t n_masks_ = 0;     // classes 0 .. n_cls - 2, then rows of no class if any
    bool unlabeled_ = false;
    std::vector<uint64_t> bits_;   // H x words_
    std::vector<uint64_t> masks_;  // n_masks_ x words_
    bool per_row_ = false;         // the record has per-row utilities
    std::vector<double> utility_;  // per rank: its one utility, or its largest
    std::vector<std::vector<double>> row_utils_;  // per rank, in row order (per_row_)
    std::vector<std::size_t> lo_, hi_;  // per rank, the words that can be non-zero
};

class L2RowScanEngine {
public:
    static constexpr bool kParallelPairs = true;
    struct Scratch {
        std::vector<double> utility, tu;
        std::vector<int32_t> support, counts;
        std::vector<int32_t> rows1, rows2;
    };
    static bool suits(const TransactionDataCpp& td);
    L2ScanStatus scan(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                      const L2Candidates& candidates, DeadlineTicker& ticker, L2Mining& m);
    Scratch make_scratch(const L2Mining& m) const;
    template <typename Want, typename Emit>
    void visit(const L2Mining& m, int32_t a, Want want, Emit emit, Scratch& s) const;
    bool same_rows(const L2Mining& m, int32_t a, int32_t b1, int32_t b2, Scratch& s) const;

private:
    const std::vector<int32_t>* y_ = nullptr;
    int32_t n_cls_ = 1;
    bool eucs_ = false;                       // the TU cells can prune
    std::vector<uint64_t> row_begin_;         // rows + 1 entry offsets
    std::vector<int32_t> entry_rank_;         // per row, ranks ascending
    std::vector<double> entry_utility_;
    std::vector<std::vector<uint32_t>> entry_of_;  // per rank, its entry in each of its rows
    std::vector<double> row_tu_;              // summed candidate utility per row
};

class L2MergeEngine {
public:
    static constexpr bool kParallelPairs = true;
    struct Scratch {
        L2Intersection cur;
        std::vector<int32_t> rows1, rows2;
    };
    L2MergeEngine(const std::vector<int32_t>& y, int32_t n_cls) : y_(y), n_cls_(n_cls) {}
    Scratch make_scratch() const { return {}; }
    template <typename Want, typename Emit>
    void visit(const L2Mining& m, int32_t a, Want want, Emit emit, Scratch& s) const;
    bool same_rows(const L2Mining& m, int32_t a, int32_t b1, int32_t b2, Scratch& s) const;

private:
    const std::vector<int32_t>& y_;
    int32_t n_cls_;
};

// Per outer item, the row sets met so far, each under the caller's id of its
// first member; rows are compared only for pairs of equal support and counts.
class L2RowSetGroups {
public:
    void clear() { first_.clear(); }
    // The id of an earlier member with the same rows, or `id` (now the first
    // of a new row set) when there is none.
    template <typename SameRows>
    int32_t find_or_add(const L2PairStats& st, int32_t n_cls, int32_t id, SameRows same_rows) {
        const uint64_t key = key_of(st, n_cls);
        const auto range = first_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if (same_rows(it->second)) return it->second;
        first_.emplace(key, id);
        return id;
    }

private:
    static uint64_t key_of(const L2PairStats& st, int32_t n_cls);
    std::unordered_multimap<uint64_t, int32_t> first_;
};

// The plain scan and the merge intersections.
template <typename Finish>
bool l2_scan_plain(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                   const L2Candidates& candidates, DeadlineTicker& ticker, L2Mining& m,
                   Finish finish) {
    if (!l2_scan(td, y, n_cls, candidates, ticker, m)) return false;
    L2MergeEngine engine(y, n_cls);
    finish(engine, [&] { return engine.make_scratch(); });
    return true;
}

// Builds `m` with the fastest engine that suits the record, then calls
// finish(engine, scratch_maker). False when the deadline passed in the scan.
template <typename Finish>
bool l2_scan_with_engine(const TransactionDataCpp& td, const std::vector<int32_t>& y,
                         int32_t n_cls, const L2Candidates& candidates, DeadlineTicker& ticker,
                         L2Mining& m, Finish finish) {
    if (L2BitmapEngine::suits(td, candidates)) {
        L2BitmapEngine engine;
        const L2ScanStatus status = engine.scan(td, y, n_cls, candidates, ticker, m);
        if (status == L2ScanStatus::TimedOut) return false;
        if (status == L2ScanStatus::Done) {
            finish(engine, [&] { return engine.make_scratch(); });
            return true;
        }
    }
    if (L2RowScanEngine::suits(td)) {
        L2RowScanEngine engine;
        const L2ScanStatus status = engine.scan(td, y, n_cls, candidates, ticker, m);
        if (status == L2ScanStatus::TimedOut) return false;
        if (status == L2ScanStatus::Done) {
            finish(engine, [&] { return engine.make_scratch(m); });
            return true;
        }
    }
    return l2_scan_plain(td, y, n_cls, candidates, ticker, m, finish);
}

// ---- visits -----------------------------------------------------------------

namespace l2_detail {

// A utility of s terms, each at most c >= 0, added from 0 is at most the sum
// of s copies of c (rounding is monotone), which is at most
// s * c * (1 + (s - 1) 2^-53 / (1 - (s - 1) 2^-53)); for s below 2^31 the
// factor 1 + 2^-16 covers that and the rounding of the product.
inline double repeated_sum_bound(uint64_t s, double c) {
    return static_cast<double>(s) * c * (1.0 + 0x1p-16);
}

inline double repeated_sum(double c, uint64_t s) {
    double u = 0.0;
    for (uint64_t k = 0; k < s; ++k) u += c;
    return u;
}

constexpr double kNoCell = std::numeric_limits<double>::infinity();

}  // namespace l2_detail

template <typename Want, typename Emit>
void L2BitmapEngine::visit(const L2Mining& m, int32_t a, Want want, Emit emit,
                           Scratch& s) const {
    using namespace l2_detail;
    const uint64_t* x = bits(a);
    const uint64_t sa = static_cast<uint64_t>(m.support[a]);
    for (int32_t b = a + 1; b < m.H; ++b) {
        const L2Want w = want(b);
        if (w.skip || sa == 0) continue;
        const uint64_t sb = static_cast<uint64_t>(m.support[b]);
        const double c = utility_[a] + utility_[b];
        if (sb == 0 || !(c > 0) || repeated_sum_bound(std::min(sa, sb), c) < w.floor) continue;
        const std::size_t lo = std::max(lo_[a], lo_[b]), hi = std::min(hi_[a], hi_[b]);
        if (lo >= hi) continue;
        const uint64_t* z = bits(b);
        const uint64_t support = l2_and_popcount(x, z, lo, hi);
        if (support == 0 || repeated_sum_bound(support, c) < w.floor) continue;
        const double utility = per_row_ ? row_sum(a, b, lo, hi) : repeated_sum(c, support);
        if (utility < w.floor) continue;
        class_counts(x, z, lo, hi, support, s);
        emit(L2PairStats{b, static_cast<int64_t>(support), utility, kNoCell, kNoCell,
                         s.counts.data()});
    }
}

template <typename Want, typename Emit>
void L2RowScanEngine::visit(const L2Mining& m, int32_t a, Want want, Emit emit,
                            Scratch& s) const {
    const std::size_t H = static_cast<std::size_t>(m.H);
    const std::size_t first = static_cast<std::size_t>(a) + 1;
    const std::size_t classes = static_cast<std::size_t>(n_cls_);
    std::fill(s.utility.begin() + first, s.utility.end(), 0.0);
    std::fill(s.support.begin() + first, s.support.end(), 0);
    std::fill(s.counts.begin() + first * classes, s.counts.end(), 0);
    if (eucs_) std::fill(s.tu.begin() + first, s.tu.end(), 0.0);
    const std::vector<int32_t>& rows = m.lists[a].tids;
    const std::vector<uint32_t>& entries = entry_of_[a];
    const std::vector<int32_t>& y = *y_;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const uint64_t end = row_begin_[r + 1];
        const uint64_t own = entries[i];
        const double ua = entry_utility_[own];
        const int32_t label = r < y.size() ? y[r] : -1;
        const bool counted = label >= 0 && label < n_cls_;
        for (uint64_t e = own + 1; e < end; ++e) {
            const std::size_t b = static_cast<std::size_t>(entry_rank_[e]);
            s.utility[b] += ua + entry_utility_[e];
            ++s.support[b];
            if (counted) ++s.counts[b * classes + static_cast<std::size_t>(label)];
        }
        if (eucs_) {
            const double tu = row_tu_[r];
            for (uint64_t e = own + 1; e < end; ++e) s.tu[static_cast<std::size_t>(entry_rank_[e])] += tu;
        }
    }
    for (std::size_t b = first; b < H; ++b) {
        const L2Want w = want(static_cast<int32_t>(b));
        if (w.skip || s.support[b] == 0) continue;
        const double utility = s.utility[b];
        const double tu = eucs_ ? s.tu[b] : l2_detail::kNoCell;
        const double pair_utility = eucs_ ? utility : l2_detail::kNoCell;
        if (w.eucs && (tu < w.floor || pair_utility < w.floor)) continue;
        if (!(utility > 0) || utility < w.floor) continue;
        emit(L2PairStats{static_cast<int32_t>(b), s.support[b], utility, tu, pair_utility,
                         &s.counts[b * classes]});
    }
}

template <typename Want, typename Emit>
void L2MergeEngine::visit(const L2Mining& m, int32_t a, Want want, Emit emit, Scratch& s) const {
    const L2UL& A = m.lists[a];
    for (int32_t b = a + 1; b < m.H; ++b) {
        const L2Want w = want(b);
        if (w.skip) continue;
        const L2UL& B = m.lists[b];
        double tu = l2_detail::kNoCell, pair_utility = l2_detail::kNoCell;
        if (w.eucs && m.eucs.on()) {
            const uint64_t cell = eucs_cell_index(static_cast<uint64_t>(m.H),
                                                  static_cast<uint64_t>(a),
                                                  static_cast<uint64_t>(b));
            tu = m.eucs.tu[cell];
            pair_utility = m.eucs.pair_utility[cell];
            if (tu < w.floor || pair_utility < w.floor) continue;
        }
        if (A.tids.empty() || B.tids.empty()) continue;
        l2_intersect(A, B, y_, n_cls_, s.cur);
        if (s.cur.rows.empty()) continue;
        emit(L2PairStats{b, static_cast<int64_t>(s.cur.rows.size()), s.cur.utility, tu,
                         pair_utility, s.cur.counts.data()});
    }
}

}  // namespace dalmek
