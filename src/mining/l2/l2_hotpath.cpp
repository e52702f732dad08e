// The exact L = 2 hot path. Single items are ranked straight from the row
// scan; pairs come from meeting each outer candidate with every higher-ranked
// one in the pair phase (through whichever engine of l2_engines.h suits the
// record; the plain row-list intersections stay as the serial reference).
//
// The pair phase's outcome is that of one thread visiting the outer items in
// order: its gates read the pool threshold as it stands at each outer item,
// and which of two sibling pairs with equal rows survives depends on that.
// To keep that outcome whatever the thread count and schedule, the expensive
// part of each outer item (meeting the rows, gains, sibling grouping) runs in
// parallel, and the threshold-dependent gates, the de-duplication and the
// heap offers are replayed in outer-item order by whichever thread finds the
// next items ready. Collectors prune with the threshold published by the
// replay so far: the serial threshold only rises, so anything pruned with an
// earlier value is pruned serially too.
#include "mining/l2/l2_hotpath.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"
#include "mining/shared/eucs_switches.h"
#include "mining/shared/class_count.h"
#include "mining/l2/l2_common.h"
#include "mining/l2/l2_engines.h"

namespace dalmek {

namespace {

constexpr int64_t kSerialMaxCandidates = 64;  // no thread team at or below this
constexpr int kOuterChunk = 4;

struct L2Child {
    double utility;
    double ig;
    int32_t first;
    int32_t second;
};

// Read-only inputs of the pair phase plus the one pool it fills and the
// pool's running threshold.
struct PairPhase {
    const L2Mining& m;
    const std::vector<int32_t>& y;
    const std::vector<int32_t>& item_col;
    int32_t n_cls;
    std::size_t K;
    double G;
    const Deadline& deadline;
    const L2OuterProbe& probe;
    std::vector<PatternEntry> pool;
    double pool_thr;
};

int32_t outer_rank_of(const L2Mining& m, int64_t t) { return static_cast<int32_t>(m.H - 2 - t); }

// Outer-item gates that do not read the threshold (a NaN ig does not skip).
bool outer_passes_fixed_gates(const L2UL& a, double G) { return !(G >= a.ig) && a.iutil > 0; }

bool eucs_prunes(const L2Mining& m, int32_t a, int32_t b, double thr) {
    const uint64_t cell = eucs_cell_index(static_cast<uint64_t>(m.H), static_cast<uint64_t>(a),
                                          static_cast<uint64_t>(b));
    return m.eucs.tu[cell] < thr || m.eucs.pair_utility[cell] < thr;
}

// A pair the pool cannot take at the outer item's threshold never claims its
// row set from a sibling: the EUCS pre-filter drops exactly these pairs, so
// the result must not depend on whether it is on.
bool pool_can_take(double utility, double thr) { return utility > 0 && utility >= thr; }

double pair_gain(const PairPhase& p, const L2Intersection& x) {
    return l2_ig_global(p.m.global_counts.data(), x.counts.data(),
                        static_cast<int64_t>(x.rows.size()), static_cast<int64_t>(p.y.size()),
                        p.n_cls);
}

// An outer item's accepted pairs, walked from the last to the first.
void offer_children(PairPhase& p, const std::vector<L2Child>& children) {
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->utility > 0 && it->utility >= p.pool_thr && it->ig > p.G)
            l2_save(p.pool, p.pool_thr, p.K, {it->first, it->second}, it->utility, it->ig);
}

// The pair phase as one thread runs it, gate by gate. False on timeout.
bool pairs_serial_reference(PairPhase& p) {
    const L2Mining& m = p.m;
    L2Intersection cur;
    L2SiblingFilter siblings;
    std::vector<L2Child> children;
    for (int64_t t = 0; t + 1 < m.H; ++t) {
        if (p.deadline.passed()) return false;
        const int32_t a = outer_rank_of(m, t);
        if (p.probe) p.probe(a);
        const L2UL& A = m.lists[a];
        if (!outer_passes_fixed_gates(A, p.G) || A.iutil + A.rutil < p.pool_thr) continue;
        siblings.reset();
        children.clear();
        for (int32_t b = a + 1; b < m.H; ++b) {
            const L2UL& B = m.lists[b];
            if (l2_same_column(p.item_col, A.item, B.item)) continue;
            if (p.G >= B.ig) continue;
            if (m.eucs.on() && eucs_prunes(m, a, b, p.pool_thr)) continue;
            if (A.tids.empty() || B.tids.empty()) continue;
            l2_intersect(A, B, p.y, p.n_cls, cur);
            if (cur.rows.empty()) continue;
            const double ig = pair_gain(p, cur);
            if (!(ig > p.G)) continue;
            if (!pool_can_take(cur.utility, p.pool_thr)) continue;
            if (siblings.duplicate_or_accept(m, a, b, cur.rows)) continue;
            children.push_back({cur.utility, ig, A.item, B.item});
        }
        offer_children(p, children);
    }
    return true;
}

// A pair that passed every gate that does not depend on the threshold
// (gates checked against a lower threshold included), with what the replay
// needs to apply the rest. `group` is the index of the first candidate of the
// same outer item with identical rows (itself when none is earlier).
struct PairCandidate {
    double utility;
    double ig;
    double tu;
    double pair_utility;
    int32_t second;
    int32_t group;
};

struct OuterPairs {
    bool examined = false;  // false: pruned before any second item
    std::vector<PairCandidate> pairs;
};

// `thr()` is any threshold not above the serial one at this outer item.
template <typename Engine, typename Threshold>
void collect_outer(const PairPhase& p, const Engine& engine, int32_t a, Threshold thr,
                   typename Engine::Scratch& es, L2RowSetGroups& groups, OuterPairs& out) {
    const L2Mining& m = p.m;
    const L2UL& A = m.lists[a];
    if (!outer_passes_fixed_gates(A, p.G) || A.iutil + A.rutil < thr()) return;
    out.examined = true;
    groups.clear();
    const auto want = [&](int32_t b) {
        L2Want w;
        const L2UL& B = m.lists[b];
        w.skip = l2_same_column(p.item_col, A.item, B.item) || p.G >= B.ig;
        w.floor = thr();
        w.eucs = true;
        return w;
    };
    engine.visit(m, a, want, [&](const L2PairStats& st) {
        const double ig = l2_ig_global(m.global_counts.data(), st.counts, st.support,
                                       static_cast<int64_t>(p.y.size()), p.n_cls);
        if (!(ig > p.G) || !pool_can_take(st.utility, thr())) return;
        const int32_t index = static_cast<int32_t>(out.pairs.size());
        const int32_t group = groups.find_or_add(st, p.n_cls, index, [&](int32_t earlier) {
            return engine.same_rows(m, a, out.pairs[earlier].second, st.second, es);
        });
        out.pairs.push_back({st.utility, ig, st.tu, st.pair_utility, st.second, group});
    }, es);
}

// Applies the threshold-dependent gates with the pool threshold as it stands
// now, keeps the first surviving pair of each row set, offers the rest.
void replay_outer(PairPhase& p, int32_t a, const OuterPairs& in, std::vector<char>& accepted,
                  std::vector<L2Child>& children) {
    if (!in.examined) return;
    const L2Mining& m = p.m;
    const L2UL& A = m.lists[a];
    if (A.iutil + A.rutil < p.pool_thr) return;
    accepted.assign(in.pairs.size(), 0);
    children.clear();
    for (const PairCandidate& c : in.pairs) {
        if (c.tu < p.pool_thr || c.pair_utility < p.pool_thr) continue;  // EUCS cells
        if (!pool_can_take(c.utility, p.pool_thr)) continue;
        if (accepted[c.group]) continue;
        accepted[c.group] = 1;
        children.push_back({c.utility, c.ig, A.item, m.lists[c.second].item});
    }
    offer_children(p, children);
}

// Replays finished outer items strictly in order; any thread that finishes
// one tries to advance the replay, and the threshold it reaches is published
// for the collectors.
class OrderedReplay {
public:
    OrderedReplay(PairPhase& p, int64_t n_outer)
        : p_(p), n_(n_outer), outers_(static_cast<std::size_t>(n_outer)),
          done_(new std::atomic<bool>[static_cast<std::size_t>(n_outer)]),
          published_thr_(p.pool_thr) {
        for (int64_t t = 0; t < n_; ++t) done_[t].store(false, std::memory_order_relaxed);
    }

    OuterPairs& slot(int64_t t) { return outers_[static_cast<std::size_t>(t)]; }
    double threshold() const { return published_thr_.load(std::memory_order_relaxed); }

    void finish(int64_t t) {
        done_[t].store(true, std::memory_order_release);
        drain();
    }

    // Replays what is ready; when none is left busy, everything.
    void drain() {
        while (true) {
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (!lock.owns_lock()) return;
            while (next_ < n_ && done_[next_].load(std::memory_order_acquire)) {
                replay_outer(p_, outer_rank_of(p_.m, next_), slot(next_), accepted_, children_);
                OuterPairs().pairs.swap(slot(next_).pairs);  // release its memory now
                ++next_;
            }
            published_thr_.store(p_.pool_thr, std::memory_order_relaxed);
            const int64_t upto = next_;
            lock.unlock();
            // An item finished while the lock was held found it taken: look again.
            if (upto >= n_ || !done_[upto].load(std::memory_order_acquire)) return;
        }
    }

    bool complete() const { return next_ == n_; }

private:
    PairPhase& p_;
    const int64_t n_;
    std::vector<OuterPairs> outers_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<double> published_thr_;
    std::mutex mutex_;
    int64_t next_ = 0;  // guarded by mutex_
    std::vector<char> accepted_;
    std::vector<L2Child> children_;
};

// False on timeout. An exception in any outer item (collection or replay) is
// rethrown here, on the calling thread, after the region (parallel_for).
template <typename Engine, typename MakeScratch>
bool pairs_deterministic(PairPhase& p, const Engine& engine, MakeScratch make_scratch) {
    const L2Mining& m = p.m;
    const int64_t n_outer = m.H - 1;
    if (n_outer <= 0) return true;
    // As many threads as the budget holds their scratch beside what the
    // process holds.
    const int threads = m.H > kSerialMaxCandidates
                            ? team_fitting_remaining_budget(
                                  loop_team(n_outer, Schedule::Dynamic, kOuterChunk,
                                            omp_get_max_threads()),
                                  0, engine.scratch_bytes(m))
                            : 1;
    std::vector<typename Engine::Scratch> scratch;
    for (int t = 0; t < threads; ++t) scratch.push_back(make_scratch());
    std::vector<L2RowSetGroups> groups(static_cast<std::size_t>(threads));
    OrderedReplay replay(p, n_outer);
    std::atomic<bool> timed_out{false};

    parallel_for_team(threads, n_outer, Schedule::Dynamic, kOuterChunk, [&](int64_t t, int thread) {
        if (p.deadline.passed()) timed_out.store(true, std::memory_order_relaxed);
        if (timed_out.load(std::memory_order_relaxed)) return;
        const int32_t a = outer_rank_of(m, t);
        if (p.probe) p.probe(a);
        const auto slot = static_cast<std::size_t>(thread);
        collect_outer(p, engine, a, [&] { return replay.threshold(); }, scratch[slot],
                      groups[slot], replay.slot(t));
        replay.finish(t);
    });
    if (timed_out.load()) return false;
    replay.drain();
    return replay.complete();
}

}  // namespace

std::vector<PatternEntry> l2_mine_exact(const TransactionDataCpp& td,
                                        const std::vector<int32_t>& labels, int32_t n_cls,
                                        int32_t K, double G, double timeout_s, L2PairPhase phase,
                                        const L2OuterProbe& probe) {
    const RankedLabels ranked = rank_class_labels(labels, n_cls);
    const std::vector<int32_t>& y = ranked.labels;
    n_cls = ranked.n_cls;
    const Deadline deadline(timeout_s);
    double threshold = td.riu_thresh(K);
    L2Candidates candidates = l2_rank_candidates(
        td, [&](int32_t id) { return td.item_twu[static_cast<std::size_t>(id) - 1] >= threshold; });
    if (candidates.order.empty()) return {};
    L2Mining m;
    DeadlineTicker ticker(deadline);
    std::vector<PatternEntry> result;
    const std::size_t cap = static_cast<std::size_t>(K);
    const auto mine = [&](const auto& engine, auto make_scratch) {
        const uint64_t H = static_cast<uint64_t>(m.H);
        result.reserve(capped_heap_reserve(cap, H * (H + 1) / 2));
        for (int64_t r = m.H - 1; r >= 0; --r) {
            const L2UL& ul = m.lists[static_cast<std::size_t>(r)];
            if (ul.iutil > 0 && ul.iutil >= threshold && ul.ig > G)
                l2_save(result, threshold, cap, {ul.item}, ul.iutil, ul.ig);
        }
        PairPhase p{m, y, td.item_col, n_cls, cap, G, deadline, probe, {}, threshold};
        p.pool.reserve(capped_heap_reserve(cap, H * (H - 1) / 2));
        const bool completed = phase == L2PairPhase::SerialReference
                                   ? pairs_serial_reference(p)
                                   : pairs_deterministic(p, engine, make_scratch);
        if (!completed) return;  // timed out: the single items only
        for (PatternEntry& e : p.pool)
            bounded_heap_offer(result, threshold, cap, std::move(e), UtilityKey{});
    };
    const bool scanned = phase == L2PairPhase::SerialReference
                             ? l2_scan_plain(td, y, n_cls, candidates, ticker, m, mine)
                             : l2_scan_with_engine(td, y, n_cls, candidates, ticker, m, mine);
    if (!scanned) return {};
    return result;
}

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td,
                                               const std::vector<int32_t>& y, int32_t n_cls,
                                               int32_t K, double G, double timeout_s) {
    return l2_mine_exact(td, y, n_cls, K, G, timeout_s, L2PairPhase::Deterministic,
                         L2OuterProbe{});
}

}  // namespace dalmek
