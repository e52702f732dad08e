// Two ways of meeting one outer candidate with every higher-ranked one in the
// L = 2 pair phase. Both give a pair exactly the support, class counts and
// utility of a merge of the two row lists (the same terms added in
// increasing row order), so the miners' gates see the same numbers whichever
// runs:
// - bitmaps: per-candidate row bitmaps met by AND + popcount, a pair skipped
//   by a bound on its utility (support times the two items' largest
//   utilities) before any bit is counted, its utility and EUCS cell formed
//   only when it passes;
// - merge: the plain row-list intersections with the EUCS arrays, for
//   records that list an item twice in one row or whose bitmaps would
//   outweigh their rows many times over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mining/shared/eucs_switches.h"
#include "mining/l2/l2_common.h"
#include "core/popcount.h"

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
    struct Scratch {
        std::vector<int64_t> wide;
        std::vector<int32_t> counts;
    };
    // Bitmaps weighing more than this many times the row lists they replace
    // are left to the merge.
    static constexpr uint64_t kMaxBitmapOverRows = 8;
    static bool suits(const TransactionDataCpp& td, const L2Candidates& candidates);
    L2ScanStatus scan(const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls,
                      const L2Candidates& candidates, DeadlineTicker& ticker, L2Mining& m);
    Scratch make_scratch() const;
    // What one thread's scratch holds at most.
    uint64_t scratch_bytes(const L2Mining&) const {
        return 8 * static_cast<uint64_t>(std::max(n_masks_, 1)) + 4 * static_cast<uint64_t>(n_cls_);
    }
    // Calls want(b) for b = a + 1 .. H - 1 in order, emit(stats) for the pairs kept.
    template <typename Want, typename Emit>
    void visit(const L2Mining& m, int32_t a, Want want, Emit emit, Scratch& s) const;
    bool same_rows(const L2Mining& m, int32_t a, int32_t b1, int32_t b2, Scratch& s) const;

private:
    struct RowPass;
    const uint64_t* bits(int32_t rank) const {
        return bits_.get() + static_cast<std::size_t>(rank) * words_;
    }
    void class_counts(const uint64_t* x, const uint64_t* z, std::size_t lo, std::size_t hi,
                      uint64_t support, Scratch& s) const;
    L2ScanStatus fill_rows(const TransactionDataCpp& td, const std::vector<int32_t>& y,
                           DeadlineTicker& ticker, RowPass& pass, std::vector<double>& iutil,
                           std::vector<double>& rutil, bool& unusual);
    void finish_candidates(const std::vector<double>& iutil, const std::vector<double>& rutil,
                           bool parallel, L2Mining& m);
    L2ScanStatus fill_row_tu(const TransactionDataCpp& td, DeadlineTicker& ticker,
                             RowPass& pass);
    // The pair's utility from the row utilities, common rows in order.
    double row_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const;
    // Its TU cell: the row sums of the common rows, in order.
    double tu_sum(int32_t a, int32_t b, std::size_t lo, std::size_t hi) const;

    std::size_t words_ = 0;  // per bitmap
    int32_t n_cls_ = 1;
    int32_t n_masks_ = 0;     // classes 0 .. n_cls - 2, then rows of no class if any
    bool unlabeled_ = false;
    // Left uninitialised: the row pass writes every word before it is read.
    std::unique_ptr<uint64_t[]> bits_;   // H x words_
    std::unique_ptr<uint64_t[]> masks_;  // n_masks_ x words_
    bool per_row_ = false;         // the record has per-row utilities
    bool eucs_ = false;            // the TU cells can prune (negative or NaN utilities)
    std::vector<double> utility_;  // per rank: its one utility, or its largest not NaN
    // Per rank from row_start_[rank], its utilities in row order (per_row_);
    // written in full by the row pass.
    std::unique_ptr<double[]> row_utils_;
    std::vector<uint64_t> row_start_;
    std::vector<double> row_tu_;   // per row, its candidates' utilities in rank order (eucs_)
    std::vector<std::size_t> lo_, hi_;  // per rank, the words that can be non-zero
};

class L2MergeEngine {
public:
    struct Scratch {
        L2Intersection cur;
        std::vector<int32_t> rows1, rows2;
    };
    L2MergeEngine(const std::vector<int32_t>& y, int32_t n_cls) : y_(y), n_cls_(n_cls) {}
    Scratch make_scratch() const { return {}; }
    // What one thread's scratch holds at most: the rows of three
    // intersections with the longest list, and their class counts.
    uint64_t scratch_bytes(const L2Mining& m) const {
        uint64_t longest = 0;
        for (const L2UL& list : m.lists) longest = std::max<uint64_t>(longest, list.tids.size());
        return 3 * sizeof(int32_t) * longest + sizeof(int32_t) * static_cast<uint64_t>(n_cls_);
    }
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
        // A NaN term makes the utility NaN, which no gate takes; every other
        // term is at most c, and c <= 0 leaves no utility above 0.
        const double c = utility_[a] + utility_[b];
        if (sb == 0 || !(c > 0) || repeated_sum_bound(std::min(sa, sb), c) < w.floor) continue;
        const std::size_t lo = std::max(lo_[a], lo_[b]), hi = std::min(hi_[a], hi_[b]);
        if (lo >= hi) continue;
        const uint64_t* z = bits(b);
        const uint64_t support = and_popcount(x, z, lo, hi);
        if (support == 0 || repeated_sum_bound(support, c) < w.floor) continue;
        const double utility = per_row_ ? row_sum(a, b, lo, hi) : repeated_sum(c, support);
        if (!(utility > 0) || utility < w.floor) continue;
        double tu = kNoCell, pair_utility = kNoCell;
        if (w.eucs && eucs_) {
            tu = tu_sum(a, b, lo, hi);
            pair_utility = utility;
            if (tu < w.floor) continue;
        }
        class_counts(x, z, lo, hi, support, s);
        emit(L2PairStats{b, static_cast<int64_t>(support), utility, tu, pair_utility,
                         s.counts.data()});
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
