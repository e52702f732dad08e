// The recursive miner's depth-first search, written once for the live and
// the speculative search (thuisl_search.h): the speculative one decides at
// its own threshold and logs what it kept with the values its gates compared.
#include "mining/recursive/thuisl_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "core/memory_guard.h"
#include "mining/shared/eucs_switches.h"

namespace dalmek {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The logs of all tasks together never hold more than this; a task that
// would need more is run live when its turn comes. Every log is counted (a
// split root's sub-tree is logged by many small tasks), and the logs are
// weighed by the memory guard once together larger than the second bound.
constexpr uint64_t kMaxLogBytes = uint64_t{1} << 29;
constexpr uint64_t kUnweighedLogBytes = uint64_t{1} << 22;

// How many rows ahead a pass over a list's rows fetches their candidates.
constexpr std::size_t kRowsAhead = 8;

// A row's 64-bit key (the splitmix64 finaliser). A row set hashes to the sum
// of its rows' keys, so a child's hash is summed in any pass over its rows;
// equal hashes are only a hint, every duplicate is confirmed row by row.
uint64_t row_key(int32_t t) {
    uint64_t z = static_cast<uint64_t>(static_cast<uint32_t>(t)) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t hash_tids(const std::vector<int32_t>& tids) {
    uint64_t h = 0;
    for (int32_t tid : tids) h += row_key(tid);
    return h;
}

bool is_integral(double v) { return std::nearbyint(v) == v; }

}  // namespace

bool THUIsl::eucs_cell(int32_t a, int32_t b, double& cell) const {
    if (a < 1 || b < 1) return false;
    const auto ia = static_cast<std::size_t>(a);
    const auto ib = static_cast<std::size_t>(b);
    if (ia >= eucs_index.size() || ib >= eucs_index.size()) return false;
    const int32_t ra = eucs_index[ia];
    const int32_t rb = eucs_index[ib];
    if (ra < 0 || rb < 0 || ra == rb) return false;
    const uint64_t at = eucs_cell_index(static_cast<uint64_t>(eucs_n),
                                        static_cast<uint64_t>(std::min(ra, rb)),
                                        static_cast<uint64_t>(std::max(ra, rb)));
    if (at >= eucs.size()) return false;
    if (!eucs_row_ready(std::min(ra, rb))) sum_eucs_row(std::min(ra, rb));
    cell = eucs[at];
    return true;
}

void THUIsl::start_eucs_rows(const std::vector<UL>& lists) {
    const std::size_t H = lists.size();
    eucs_rows_.lazy = true;
    eucs_rows_.table = eucs.data();
    eucs_rows_.state.reset(new std::atomic<uint8_t>[H]());
    eucs_rows_.column.assign(H, -1);
    if (item_col != nullptr)
        for (std::size_t x = 0; x < H; ++x) eucs_rows_.column[x] = (*item_col)[lists[x].item - 1];
    root_lists_ = &lists;
}

void THUIsl::stop_eucs_rows() {
    eucs_rows_.lazy = false;
    eucs_rows_.table = nullptr;
    eucs_rows_.state.reset();
    eucs_rows_.column.clear();
    root_lists_ = nullptr;
}

// The rank's cells from its list's rows, each row's later candidates in turn.
void THUIsl::sum_eucs_row(int32_t rank) const {
    const auto x = static_cast<std::size_t>(rank);
    std::vector<double> sums(static_cast<std::size_t>(eucs_n) - x - 1, 0.0);
    StepClock clock(deadline);
    const auto r = static_cast<CompactRoots::Rank>(rank);
    for (const int32_t t : (*root_lists_)[x].tids) {
        clock.count(1);
        const CompactRoots::Rank* row = compact_.row(t);
        const CompactRoots::Rank* end = row + compact_.row_size(t);
        const double tu = compact_.row_utility[static_cast<std::size_t>(t)];
        const CompactRoots::Rank* after = std::upper_bound(row, end, r);
        clock.count_many(static_cast<uint64_t>(end - after));
        for (; after < end; ++after) sums[static_cast<std::size_t>(*after) - x - 1] += tu;
    }
    publish_eucs_row(rank, [&](std::size_t z) { return sums[z - x - 1]; });
}

template <class Sum>
void THUIsl::publish_eucs_row(int32_t rank, Sum sum) const {
    std::atomic<uint8_t>& state = eucs_rows_.state[rank];
    uint8_t expected = EucsRows::kEmpty;
    if (!state.compare_exchange_strong(expected, EucsRows::kWriting, std::memory_order_acquire)) {
        while (state.load(std::memory_order_acquire) != EucsRows::kReady) std::this_thread::yield();
        return;
    }
    const auto x = static_cast<std::size_t>(rank);
    const auto H = static_cast<std::size_t>(eucs_n);
    double* cells = eucs_rows_.table + eucs_cell_index(H, x, x + 1);
    const int32_t column = eucs_rows_.column[x];
    for (std::size_t z = x + 1; z < H; ++z)
        cells[z - x - 1] = column >= 0 && eucs_rows_.column[z] == column ? 0.0 : sum(z);
    state.store(EucsRows::kReady, std::memory_order_release);
}

bool THUIsl::extension_gate(double iutil, double rutil, double ig, bool x_relaxed,
                            bool prefix_relaxed, double T) const {
    if (x_relaxed) return iutil > 0.0;
    if (ig <= G) return false;  // a NaN gain passes
    if (!(iutil > 0.0)) return false;
    return prefix_relaxed || !(T > iutil + rutil);
}

bool THUIsl::offered(bool root_relaxed, double iutil, double ig, double T) const {
    if (root_relaxed) return iutil > 0.0;
    return iutil > 0.0 && iutil >= T && ig > G;
}

// Every gate reads a threshold no lower than the one the save phase leaves
// (it only rises), so the level is prepared only where a list passes its
// gate at that threshold; where none does, each extension still counts its
// step, as it would on failing its gate.
template <class Search>
bool THUIsl::open_level(Search& search, LevelView& view, Level& level) {
    save_level(search, view);
    const std::size_t n = view.lists.size();
    if (view.depth + 1 >= maxlen_ || n < 2) return false;
    const double T = search.threshold();
    bool extended = false;
    for (std::size_t i = n - 1; i-- > 0 && !extended;) extended = extends(view, *view.lists[i], T);
    if (!extended) {
        for (std::size_t i = 0; i + 1 < n; ++i) search.tick();
        return false;
    }
    prepare_level(level, search.scratch, view);
    view.shared = &level;
    return true;
}

// Offers each list of a level, the last first.
template <class Search>
void THUIsl::save_level(Search& search, LevelView& view) {
    for (std::size_t i = view.lists.size(); i-- > 0;) {
        search.tick();
        const UL& X = *view.lists[i];
        view.items.back() = X.item;
        if (offered(is_relaxed(view.items.front()), X.iutil, X.ig, search.threshold()))
            search.offer(view.items, X);
    }
}

template <class Search>
void THUIsl::extend_all(Search& search, LevelView& view) {
    for (std::size_t i = view.lists.size() - 1; i-- > 0;) extend(search, view, i);
}

template <class Search>
void THUIsl::extend(Search& search, LevelView& view, std::size_t i) {
    search.tick();
    const UL& X = *view.lists[i];
    // Nothing is saved until the search recurses, so one threshold decides
    // every gate of this extension.
    const double T = search.threshold();
    if (!extends(view, X, T)) return;
    const Extension ext = extension_of(view, i, T);
    typename Search::Block block = search.open_block();
    std::vector<UL> kept = children_of(search, view, ext, block);
    search.close_block(view.nodes, i, block);
    if (kept.empty()) return;
    write_kept_rows(search.scratch, view, ext, kept);
    std::vector<const UL*> next;
    next.reserve(kept.size());
    for (const UL& child : kept) next.push_back(&child);
    view.items.back() = X.item;
    const bool prefix_relaxed = view.depth == 0 ? is_relaxed(X.item) : view.prefix_relaxed;
    LevelView below{next,   view.items, &X, view.depth + 1, prefix_relaxed,
                    view.y, search.nodes_below(block), nullptr};
    below.items.push_back(0);
    Level level;
    if (open_level(search, below, level)) {
        if constexpr (Search::kSplits) {
            if (search.splits(below)) {
                search.split(below, std::move(kept), std::move(next), std::move(level), block);
                return;
            }
        }
        extend_all(search, below);
        retire_level(search.scratch, level);
    }
    for (UL& child : kept) search.scratch.lists.recycle(child);
}

inline THUIsl::Extension THUIsl::extension_of(const LevelView& view, std::size_t i, double T) const {
    const Level& level = *view.shared;
    Extension ext;
    ext.i = i;
    ext.T = T;
    ext.relaxed = relaxed_root(view, *view.lists[i]) || view.prefix_relaxed;
    ext.rows = level.projected ? &level.rows : nullptr;
    ext.reference = view.parent != nullptr ? &level.reference : &all_rows_;
    ext.compact = view.parent == nullptr && compact_.active ? &compact_ : nullptr;
    ext.counted = ext.compact != nullptr ? n_classes_ <= kCountedClasses : counts_children(level);
    ext.counted_at_once = ext.counted && view.parent == nullptr && uniform_roots_;
    return ext;
}

namespace {

// What the spare row indexes and class counts of one thread hold at most,
// and one of them.
constexpr uint64_t kSpareBytes = uint64_t{4} << 20;
constexpr uint64_t kSpareLevelBytes = uint64_t{1} << 18;

uint64_t capacity_bytes(const LevelRows& rows) {
    return sizeof(int32_t) * (rows.row_begin.capacity() + rows.entry_list.capacity() +
                              rows.entry_pos.capacity() + rows.entry_of.capacity() +
                              rows.row_of.capacity()) +
           sizeof(int64_t) * rows.list_begin.capacity();
}

uint64_t capacity_bytes(const std::vector<int32_t>& counts) {
    return counts.capacity() * sizeof(int32_t);
}

// Moves `spare` into `store` where it is small and the spares of the
// thread have room.
template <class Scratch, class T>
void keep_spare(Scratch& s, std::vector<T>& store, T& spare) {
    const uint64_t bytes = capacity_bytes(spare);
    if (bytes == 0 || bytes > kSpareLevelBytes || s.spare_bytes + bytes > kSpareBytes) return;
    store.push_back(std::move(spare));
    s.spare_bytes += bytes;
}

// The last spare of `store` (Scratch::spare_rows, spare_counts), or an empty one.
template <class Scratch, class T>
T take_spare(Scratch& s, std::vector<T>& store) {
    if (store.empty()) return T{};
    T spare = std::move(store.back());
    store.pop_back();
    s.spare_bytes -= capacity_bytes(spare);
    return spare;
}

}  // namespace

// The reference counts and the row projection of a level.
void THUIsl::prepare_level(Level& level, Scratch& scratch, const LevelView& view) const {
    if (view.parent != nullptr)
        level.reference =
            reference_counts(&view.parent->tids, view.y, n_classes_,
                             take_spare(scratch, scratch.spare_counts));
    level.gate_reference =
        gain_gate_.reference(view.parent != nullptr ? level.reference : all_rows_);
    if (view.parent == nullptr && compact_.active) {
        level.projected = false;  // the compact rows stand in for the index
    } else if (view.parent == nullptr && !root_rows_.list_begin.empty()) {
        level.rows = std::move(root_rows_);
        level.projected = projectable_;
    } else {
        level.projected =
            projectable_ && build_level_rows(scratch, view.lists, view.parent, level.rows);
    }
}

// A deep search opens a level for nearly every extension, most of them a
// few lists of a few rows: their indexes and class counts are made in those
// of finished levels.
void THUIsl::retire_level(Scratch& s, Level& level) {
    keep_spare(s, s.spare_rows, level.rows);
    std::vector<int32_t> counts = release_counts(level.reference);
    keep_spare(s, s.spare_counts, counts);
}

// Indexes the level's rows (LevelRows). False when the entries do not fit
// 32-bit indices; the level then joins by merges.
bool THUIsl::build_level_rows(Scratch& scratch, const std::vector<const UL*>& lists,
                              const UL* parent, LevelRows& rows) const {
    uint64_t total = 0;
    for (const UL* list : lists) total += list->tids.size();
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    if (!scratch.spare_rows.empty()) rows = take_spare(scratch, scratch.spare_rows);
    // Small levels are no larger than their lists, which exist already; the
    // guard is consulted only where the index is large.
    if (total >= (uint64_t{1} << 16))
        ensure_table_fits(total, 4 * sizeof(int32_t),
                          "mining level rows (entries=" + std::to_string(total) + ")");
    const std::size_t n_parent_rows = parent != nullptr ? parent->tids.size() : n_rows_;
    std::vector<int32_t>& row_pos = scratch.row_pos;
    if (parent != nullptr)
        for (std::size_t k = 0; k < n_parent_rows; ++k)
            row_pos[parent->tids[k]] = static_cast<int32_t>(k);

    // Both written in full below.
    rows.list_begin.resize(lists.size() + 1);
    // At depth 0 a list's rows are its parent rows: row_of stays empty.
    rows.row_of.resize(parent != nullptr ? total : 0);
    rows.row_begin.assign(n_parent_rows + 1, 0);
    int32_t* const row_count = rows.row_begin.data() + 1;
    rows.list_begin[0] = 0;
    std::size_t at = 0;
    for (std::size_t j = 0; j < lists.size(); ++j) {
        if (parent != nullptr) {
            int32_t* const row_of = rows.row_of.data();
            for (int32_t t : lists[j]->tids) {
                const int32_t r = row_pos[static_cast<std::size_t>(t)];
                row_of[at++] = r;
                ++row_count[r];
            }
        } else {
            for (int32_t t : lists[j]->tids) ++row_count[t];
            at += lists[j]->tids.size();
        }
        rows.list_begin[j + 1] = static_cast<int64_t>(at);
    }
    for (std::size_t r = 0; r < n_parent_rows; ++r) rows.row_begin[r + 1] += rows.row_begin[r];
    std::vector<int32_t>& cursor = scratch.row_cursor;
    cursor.assign(rows.row_begin.begin(), rows.row_begin.end() - 1);
    for (LevelRows::Entries* entries : {&rows.entry_list, &rows.entry_pos, &rows.entry_of}) {
        entries->clear();
        entries->resize(total);
        advise_huge_pages(entries->data(), total * sizeof(int32_t));
    }
    at = 0;
    for (std::size_t j = 0; j < lists.size(); ++j) {
        const std::size_t size = lists[j]->tids.size();
        for (std::size_t a = 0; a < size; ++a, ++at) {
            const int32_t e = cursor[static_cast<std::size_t>(rows.row(at, *lists[j], a))]++;
            rows.entry_list[e] = static_cast<int32_t>(j);
            rows.entry_pos[e] = static_cast<int32_t>(a);
            rows.entry_of[at] = e;
        }
    }
    return true;
}

// Every list's item is a candidate, so its column is usable whenever
// item_col is: a sibling conflicts with the prefix when its column is among
// those of X and the prefix.
inline void THUIsl::take_columns(Scratch& s, const LevelView& view, const UL& X) const {
    s.taken_columns.clear();
    if (item_col == nullptr) return;
    s.taken_columns.push_back((*item_col)[X.item - 1]);
    for (int32_t d = 0; d < view.depth; ++d)
        s.taken_columns.push_back((*item_col)[view.items[d] - 1]);
}

inline bool THUIsl::column_taken(const Scratch& s, const UL& Y) const {
    return item_col != nullptr && std::find(s.taken_columns.begin(), s.taken_columns.end(),
                                            (*item_col)[Y.item - 1]) != s.taken_columns.end();
}

// With the rows indexed, a sibling that shares no row with X, or whose join
// the bound estimate prunes, is dropped before the gates: each of these
// outcomes, like a failed gate, leaves no child, so the order of the tests
// changes nothing.
template <class Search>
std::vector<UL> THUIsl::children_of(Search& search, const LevelView& view, const Extension& ext,
                                    typename Search::Block& block) {
    Scratch& s = search.scratch;
    const UL& X = *view.lists[ext.i];
    take_columns(s, view, X);
    BoundEstimate bound;
    if (ext.rows != nullptr || ext.compact != nullptr) {
        const double most_common =
            ext.compact != nullptr ? count_compact_children(s, view.lists, ext.i, view.y)
            : ext.counted_at_once  ? count_root_children(s, view.lists, ext.i, *ext.rows, view.y)
                                   : count_common_rows(s, view.lists, ext.i, *ext.rows);
        bound = search.estimate_bound(X, !ext.relaxed, ext.T,
                                      ext.compact != nullptr ? &ext.compact->terms[ext.i] : nullptr);
        // The estimate grows with the common terms, so when the largest
        // prunes, every join does and X keeps no child.
        if (!ext.relaxed && bound.verdict(most_common, ext.T) == Sibling::Pruned) {
            search.ticks(view.lists.size() - ext.i - 1);
            return {};
        }
    }
    gate_siblings(search, view, ext, bound);
    std::vector<UL> projected = gather_children(s, view, ext);
    std::vector<UL> kept = keep_children(search, view, ext, projected, block);
    if (s.expanded_item != 0) {
        s.expanded_root = UL();
        s.expanded_item = 0;
    }
    return kept;
}

inline THUIsl::Sibling THUIsl::row_verdict(const Scratch& s, const Extension& ext,
                                    const BoundEstimate& bound, std::size_t j,
                                    double& kept_at_or_below, double& abandoned_above) const {
    if (ext.rows == nullptr && ext.compact == nullptr) return Sibling::Merge;
    if (s.common_rows[j] == 0) return Sibling::Skipped;
    if (ext.relaxed) return Sibling::Projected;
    const Sibling joined = bound.verdict(s.common_bound[j], ext.T);
    if (joined == Sibling::Projected) {
        kept_at_or_below = bound.kept_at_or_below(s.common_bound[j]);
        abandoned_above = bound.abandoned_above(s.common_bound[j]);
    }
    return joined;
}

inline bool THUIsl::eucs_passes(const UL& X, const UL& Y, double T, double& kept_at_or_below,
                         double& abandoned_above) const {
    double cell = 0.0;
    if (!eucs_cell(X.item, Y.item, cell) || cell < T) return false;
    if (!std::isnan(cell)) {
        kept_at_or_below = std::min(kept_at_or_below, cell);
        abandoned_above = std::min(abandoned_above, cell);
    }
    return true;
}

template <class Search>
void THUIsl::gate_siblings(Search& search, const LevelView& view, const Extension& ext,
                           const BoundEstimate& bound) {
    Scratch& s = search.scratch;
    const UL& X = *view.lists[ext.i];
    const std::size_t n = view.lists.size();
    s.siblings.resize(n);
    search.bound_siblings(n);
    for (std::size_t j = ext.i + 1; j < n; ++j) {
        search.tick();
        s.siblings[j] = Sibling::Skipped;
        double kept_at_or_below = kInfinity;
        double abandoned_above = kInfinity;
        const Sibling joined = row_verdict(s, ext, bound, j, kept_at_or_below, abandoned_above);
        if (joined == Sibling::Skipped || joined == Sibling::Pruned) continue;
        const UL& Y = *view.lists[j];
        if (column_taken(s, Y)) continue;
        if (Y.ig <= G) continue;  // a NaN gain passes
        if (!ext.relaxed && eucs_on &&
            !eucs_passes(X, Y, ext.T, kept_at_or_below, abandoned_above))
            continue;
        s.siblings[j] = joined;
        search.bound_sibling(j, kept_at_or_below, abandoned_above);
    }
}

// The children the rows give at once: counted (count_root_children counted
// them already), or projected; the others are merged one by one.
std::vector<UL> THUIsl::gather_children(Scratch& s, const LevelView& view,
                                        const Extension& ext) const {
    if (ext.counted_at_once) return {};
    if (ext.counted) {
        count_children(s, view.lists, ext.i, *ext.rows, view.parent, view.y);
        return {};
    }
    if (ext.rows == nullptr && ext.compact == nullptr) return {};
    return project_children(s, view, ext);
}

inline std::size_t THUIsl::duplicate_of(Scratch& s, const LevelView& view, const Extension& ext,
                                 std::vector<UL>& kept, std::size_t j, Child& child) const {
    const std::size_t size =
        child.lazy ? static_cast<std::size_t>(s.common_rows[j]) : child.list.tids.size();
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (s.kept_hashes[k] != child.hash) continue;
        UL& other = kept[k];
        const auto other_sibling = static_cast<std::size_t>(s.kept_siblings[k]);
        if ((other.tids.empty() ? static_cast<std::size_t>(s.common_rows[other_sibling])
                                : other.tids.size()) != size)
            continue;
        if (child.lazy) write_rows(s, view, ext, j, child.list);
        write_rows(s, view, ext, other_sibling, other);
        if (other.tids == child.list.tids) return k;
    }
    return kept.size();
}

void THUIsl::write_rows(Scratch& s, const LevelView& view, const Extension& ext, std::size_t j,
                        UL& child) const {
    if (!child.tids.empty()) return;
    s.wanted.assign(1, {j, &child});
    write_level_children(s, view, ext, s.wanted);
}

void THUIsl::write_level_children(Scratch& s, const LevelView& view, const Extension& ext,
                                  const std::vector<std::pair<std::size_t, UL*>>& wanted) const {
    if (ext.compact != nullptr)
        write_compact_children(s, view.lists, ext.i, wanted);
    else
        write_children(s, view.lists, ext.i, *ext.rows, view.parent, wanted);
}

template <class Search>
std::vector<UL> THUIsl::keep_children(Search& search, const LevelView& view,
                                      const Extension& ext, std::vector<UL>& projected,
                                      typename Search::Block& block) {
    Scratch& s = search.scratch;
    const std::size_t n = view.lists.size();
    std::vector<UL> kept;
    s.kept_hashes.clear();  // parallel to kept
    s.kept_siblings.clear();
    for (std::size_t j = ext.i + 1; j < n; ++j) {
        const Sibling how = s.siblings[j];
        if (how != Sibling::Merge && how != Sibling::Projected) continue;
        Child child(view.lists[j]->item);
        if (!make_child(search, view, ext, j, projected, child)) {
            s.lists.recycle(child.list);
            continue;
        }
        const std::size_t same = duplicate_of(s, view, ext, kept, j, child);
        search.log_child(block, view.nodes, j, child.list, same, child.lowest_bound);
        if (same < kept.size()) {
            s.lists.recycle(child.list);
            continue;
        }
        if (kept.empty()) kept.reserve(n - j);
        s.kept_hashes.push_back(child.hash);
        s.kept_siblings.push_back(static_cast<int32_t>(j));
        kept.push_back(std::move(child.list));
    }
    return kept;
}

template <class Search>
bool THUIsl::make_child(Search& search, const LevelView& view, const Extension& ext,
                        std::size_t j, std::vector<UL>& projected, Child& child) const {
    Scratch& s = search.scratch;
    UL& list = child.list;
    child.lazy = ext.counted && s.siblings[j] == Sibling::Projected;
    if (child.lazy) {
        // Its rows stay unwritten; every gate reads only its counts.
        list.iutil = ext.compact != nullptr ? compact_child_utility(ext.i, j, s.common_rows[j])
                                            : s.child_iutil[j];
        list.rutil = s.child_rutil[j];
        const int32_t* classes =
            s.child_classes.data() + j * static_cast<std::size_t>(n_classes_);
        if (!keeps_counted_gain(s, list, s.common_rows[j], classes, *ext.reference)) return false;
        child.hash = s.child_hash[j];
        return true;
    }
    // A projected child's place among the projection's children and cursors.
    const int32_t slot = s.siblings[j] == Sibling::Projected ? s.projected_slot[j] : -1;
    if (slot >= 0) {
        list = std::move(projected[static_cast<std::size_t>(slot)]);
    } else if (ext.compact != nullptr) {
        // A join the bound estimate cannot settle, rare: the roots are
        // joined with their entries written out.
        if (s.expanded_item != view.lists[ext.i]->item) {
            s.expanded_root = expand_compact_root(*view.lists[ext.i], ext.i);
            s.expanded_item = view.lists[ext.i]->item;
        }
        list = join(nullptr, s.expanded_root, expand_compact_root(*view.lists[j], j), !ext.relaxed,
                    ext.T, search.join_bound(child.lowest_bound));
    } else {
        list = join(view.parent, *view.lists[ext.i], *view.lists[j], !ext.relaxed, ext.T,
                    search.join_bound(child.lowest_bound));
    }
    if (list.tids.empty()) return false;
    if (!keeps_gain(s, list, ext.relaxed, ext.T, *ext.reference, view.shared->gate_reference,
                    view.y))
        return false;
    child.hash = slot >= 0 ? s.cursors[static_cast<std::size_t>(slot)].hash : hash_tids(list.tids);
    return true;
}

// The next level joins a child with its later siblings only once the child
// passes its gate, at a threshold no lower than T: only the children from
// the first that passes it at T on need their rows.
void THUIsl::write_kept_rows(Scratch& s, const LevelView& view, const Extension& ext,
                             std::vector<UL>& kept) const {
    if (!ext.counted || view.depth + 2 >= maxlen_ || kept.size() < 2) return;
    std::size_t first = 0;
    while (first + 1 < kept.size() &&
           !extension_gate(kept[first].iutil, kept[first].rutil, kept[first].ig, false,
                           ext.relaxed, ext.T))
        ++first;
    std::vector<std::pair<std::size_t, UL*>>& wanted = s.wanted;
    wanted.clear();
    if (first + 1 < kept.size())
        for (std::size_t k = first; k < kept.size(); ++k)
            if (kept[k].tids.empty())
                wanted.emplace_back(static_cast<std::size_t>(s.kept_siblings[k]), &kept[k]);
    if (!wanted.empty()) write_level_children(s, view, ext, wanted);
}

bool THUIsl::counts_children(const Level& level) const {
    return level.projected && n_classes_ <= kCountedClasses;
}

// Counts, for every later sibling of lists[i], the rows it shares with
// lists[i], and sums the bound terms iu + ru of lists[i] at those rows.
// Returns the largest sum (NaN or negative terms aside, which make the
// estimate undecidable anyway: with non-negative terms no partial sum
// exceeds its final one).
double THUIsl::count_common_rows(Scratch& s, const std::vector<const UL*>& lists, std::size_t i,
                                 const LevelRows& rows) const {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const int64_t base = rows.list_begin[i];
    s.common_rows.resize(n);
    s.common_bound.resize(n);
    std::fill(s.common_rows.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.common_rows.end(), 0);
    std::fill(s.common_bound.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.common_bound.end(),
              0.0);
    double most = 0.0;
    for (std::size_t a = 0; a < X.tids.size(); ++a) {
        const double d = X.iu[a] + X.ru[a];
        const int32_t r = rows.row(static_cast<std::size_t>(base) + a, X, a);
        const int32_t end = rows.row_begin[static_cast<std::size_t>(r) + 1];
        for (int32_t e = rows.entry_of[static_cast<std::size_t>(base) + a] + 1; e < end; ++e) {
            const auto j = static_cast<std::size_t>(rows.entry_list[e]);
            ++s.common_rows[j];
            s.common_bound[j] += d;
        }
    }
    for (std::size_t j = i + 1; j < n; ++j) most = std::max(most, s.common_bound[j]);
    return most;
}

namespace {

template <typename T>
void zero_from(std::vector<T>& v, std::size_t size, std::size_t from) {
    v.resize(size);
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), T{});
}

}  // namespace

// Zeroes the child counts of the siblings after position i of n.
void THUIsl::clear_child_counts(Scratch& s, std::size_t n, std::size_t i, std::size_t n_cls) {
    zero_from(s.child_iutil, n, i + 1);
    zero_from(s.child_rutil, n, i + 1);
    zero_from(s.child_hash, n, i + 1);
    zero_from(s.child_classes, n * n_cls, (i + 1) * n_cls);
}

double THUIsl::count_root_children(Scratch& s, const std::vector<const UL*>& lists,
                                   std::size_t i, const LevelRows& rows,
                                   const std::vector<int32_t>& y) const {
    if (n_classes_ <= 2) return count_root_children_as<2>(s, s.root_children_2, lists, i, rows, y);
    if (n_classes_ <= 4) return count_root_children_as<4>(s, s.root_children_4, lists, i, rows, y);
    if (n_classes_ <= 8) return count_root_children_as<8>(s, s.root_children_8, lists, i, rows, y);
    return count_root_children_as<kCountedClasses>(s, s.root_children_16, lists, i, rows, y);
}

template <int kClasses>
double THUIsl::count_root_children_as(Scratch& s, std::vector<RootChild<kClasses>>& records,
                                      const std::vector<const UL*>& lists, std::size_t i,
                                      const LevelRows& rows, const std::vector<int32_t>& y) const {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const int64_t base = rows.list_begin[i];
    records.resize(n);
    for (std::size_t j = i + 1; j < n; ++j) {
        records[j] = RootChild<kClasses>{};
        records[j].utility = lists[j]->iu.empty() ? 0.0 : lists[j]->iu[0];
    }
    constexpr double pu = 0.0;  // no parent at the roots
    const std::size_t nx = X.tids.size();
    for (std::size_t a = 0; a < nx; ++a) {
        // X's rows lie far apart: the candidates of a later row are
        // fetched ahead of its turn.
        if (a + kRowsAhead < nx) {
            const auto ahead = static_cast<std::size_t>(base) + a + kRowsAhead;
            const int32_t* from = rows.entry_list.data() + rows.entry_of[ahead];
            const int32_t* to =
                rows.entry_list.data() + rows.row_begin[static_cast<std::size_t>(X.tids[a + kRowsAhead]) + 1];
            for (; from < to; from += 16) __builtin_prefetch(from);
            __builtin_prefetch(to - 1);
        }
        const double xu = X.iu[a];
        const double d = xu + X.ru[a];
        const int32_t t = X.tids[a];
        const uint64_t key = row_key(t);
        const int32_t label =
            static_cast<std::size_t>(t) < y.size() ? y[static_cast<std::size_t>(t)] : -1;
        const std::size_t slot = label >= 0 ? static_cast<std::size_t>(label) : kClasses;
        const int32_t first = rows.entry_of[static_cast<std::size_t>(base) + a];
        // The row's candidates after X, the last first: the remaining
        // utility of each is the sum of those after it, in the scan's order.
        double remaining = 0.0;
        for (int32_t e = rows.row_begin[static_cast<std::size_t>(t) + 1]; --e > first;) {
            RootChild<kClasses>& child = records[static_cast<std::size_t>(rows.entry_list[e])];
            const double u = child.utility;
            child.bound += d;
            child.iutil += xu + u - pu;
            child.rutil += remaining;
            child.hash += key;
            ++child.rows[slot];
            remaining += u;
        }
    }
    s.child_iutil.resize(n);
    for (std::size_t j = i + 1; j < n; ++j) s.child_iutil[j] = records[j].iutil;
    return publish_root_children(s, records, i);
}

template <class Record>
double THUIsl::publish_root_children(Scratch& s, const std::vector<Record>& records,
                                     std::size_t i) const {
    const std::size_t n = records.size();
    const auto n_cls = static_cast<std::size_t>(n_classes_);
    s.common_rows.resize(n);
    s.common_bound.resize(n);
    s.child_rutil.resize(n);
    s.child_hash.resize(n);
    s.child_classes.resize(n * n_cls);
    double most = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) {
        const Record& child = records[j];
        int32_t common = 0;
        for (int32_t c : child.rows) common += c;
        s.common_rows[j] = common;
        s.common_bound[j] = child.bound;
        s.child_rutil[j] = child.rutil;
        s.child_hash[j] = child.hash;
        std::copy(child.rows, child.rows + n_cls,
                  s.child_classes.begin() + static_cast<std::ptrdiff_t>(j * n_cls));
        if (common > 0) most = std::max(most, child.bound);
    }
    return most;
}

// A compact root's rows lie far apart: the row kRowsAhead on is fetched
// ahead of its turn, and where it begins twice as far ahead. Forced inline:
// GCC drops the prefetches where it inlines the function by itself.
__attribute__((always_inline)) inline void THUIsl::fetch_compact_rows_ahead(const std::vector<int32_t>& tids,
                                                                           std::size_t a) const {
    const std::size_t n = tids.size();
    const int64_t* row_begin = compact_.row_begin.data();
    if (a + 2 * kRowsAhead < n) __builtin_prefetch(row_begin + tids[a + 2 * kRowsAhead]);
    if (a + kRowsAhead < n) {
        const int32_t ahead = tids[a + kRowsAhead];
        const auto* from = reinterpret_cast<const char*>(compact_.row(ahead));
        const auto* to = from + compact_.row_size(ahead) * sizeof(CompactRoots::Rank);
        for (; from < to; from += 64) __builtin_prefetch(from);
        __builtin_prefetch(to - 1);
    }
}

double THUIsl::count_compact_children(Scratch& s, const std::vector<const UL*>& lists,
                                      std::size_t i, const std::vector<int32_t>& y) const {
    if (n_classes_ > kCountedClasses) return count_compact_common_rows(s, lists, i);
    if (n_classes_ <= 2) return count_compact_children_as<2>(s, s.compact_children_2, lists, i, y);
    if (n_classes_ <= 4) return count_compact_children_as<4>(s, s.compact_children_4, lists, i, y);
    if (n_classes_ <= 8) return count_compact_children_as<8>(s, s.compact_children_8, lists, i, y);
    return count_compact_children_as<kCountedClasses>(s, s.compact_children_16, lists, i, y);
}

template <int kClasses>
double THUIsl::count_compact_children_as(Scratch& s, std::vector<CompactChild<kClasses>>& records,
                                         const std::vector<const UL*>& lists, std::size_t i,
                                         const std::vector<int32_t>& y) const {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const CompactRoots& roots = compact_;
    records.resize(n);
    std::fill(records.begin() + static_cast<std::ptrdiff_t>(i) + 1, records.end(),
              CompactChild<kClasses>{});
    const auto rank = static_cast<CompactRoots::Rank>(i);
    const double xu = roots.utility[i];
    const double* utility = roots.utility.data();
    // X's EUCS cells are summed with its children where its row is wanted.
    const bool eucs_row = !eucs_row_ready(static_cast<int32_t>(i));
    const double* row_utility = eucs_row ? roots.row_utility.data() : nullptr;
    const std::size_t nx = X.tids.size();
    for (std::size_t a = 0; a < nx; ++a) {
        fetch_compact_rows_ahead(X.tids, a);
        if (eucs_row && a + kRowsAhead < nx) __builtin_prefetch(row_utility + X.tids[a + kRowsAhead]);
        const int32_t t = X.tids[a];
        const uint64_t key = row_key(t);
        const double tu = eucs_row ? row_utility[t] : 0.0;
        const int32_t label =
            static_cast<std::size_t>(t) < y.size() ? y[static_cast<std::size_t>(t)] : -1;
        const std::size_t slot = label >= 0 ? static_cast<std::size_t>(label) : kClasses;
        const CompactRoots::Rank* row = roots.row(t);
        // The row's candidates after X, the last first: the remaining
        // utility of each is the sum of those after it, in the scan's order.
        const int64_t last = roots.row_size(t) - 1;
        // X's own bound term, iu + ru, is known once its remaining utility is.
        const double d = xu + roots.remaining(t, rank);
        double remaining = 0.0;
        for (int64_t k = last; row[k] != rank; --k) {
            CompactChild<kClasses>& child = records[static_cast<std::size_t>(row[k])];
            child.rutil += remaining;
            child.bound += d;
            child.hash += key;
            child.tu += tu;
            ++child.rows[slot];
            remaining += utility[row[k]];
        }
    }
    if (eucs_row) publish_eucs_row(static_cast<int32_t>(i), [&](std::size_t j) { return records[j].tu; });
    return publish_root_children(s, records, i);
}

double THUIsl::count_compact_common_rows(Scratch& s, const std::vector<const UL*>& lists,
                                         std::size_t i) const {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const CompactRoots& roots = compact_;
    zero_from(s.common_rows, n, i + 1);
    zero_from(s.common_bound, n, i + 1);
    const bool eucs_row = !eucs_row_ready(static_cast<int32_t>(i));
    if (eucs_row) zero_from(s.common_tu, n, i + 1);
    const auto rank = static_cast<CompactRoots::Rank>(i);
    const double xu = roots.utility[i];
    int32_t* const common = s.common_rows.data();
    double* const bound = s.common_bound.data();
    double* const tu = s.common_tu.data();
    const std::size_t nx = X.tids.size();
    for (std::size_t a = 0; a < nx; ++a) {
        fetch_compact_rows_ahead(X.tids, a);
        const int32_t t = X.tids[a];
        const CompactRoots::Rank* row = roots.row(t);
        const int64_t last = roots.row_size(t) - 1;
        const double d = xu + roots.remaining(t, rank);
        if (eucs_row) {
            const double row_tu = roots.row_utility[static_cast<std::size_t>(t)];
            for (int64_t k = last; row[k] != rank; --k) tu[row[k]] += row_tu;
        }
        for (int64_t k = last; row[k] != rank; --k) {
            ++common[row[k]];
            bound[row[k]] += d;
        }
    }
    if (eucs_row) publish_eucs_row(static_cast<int32_t>(i), [&](std::size_t j) { return tu[j]; });
    double most = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) most = std::max(most, bound[j]);
    return most;
}

double THUIsl::compact_entry_utility(std::size_t i, std::size_t j) const {
    constexpr double pu = 0.0;  // no parent at the roots
    return compact_.utility[i] + compact_.utility[j] - pu;
}

double THUIsl::compact_child_utility(std::size_t i, std::size_t j, int64_t rows) const {
    const double u = compact_entry_utility(i, j);
    double sum = 0.0;
    for (int64_t k = 0; k < rows; ++k) sum += u;
    return sum;
}

// write_children's cursors and sums, each row's candidates after X walked
// from the last as count_compact_children walks them.
void THUIsl::write_compact_children(Scratch& s, const std::vector<const UL*>& lists,
                                    std::size_t i,
                                    const std::vector<std::pair<std::size_t, UL*>>& wanted) const {
    const UL& X = *lists[i];
    const CompactRoots& roots = compact_;
    open_child_cursors(s, lists, i, wanted, false);
    s.child_iu.resize(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w)
        s.child_iu[w] = compact_entry_utility(i, wanted[w].first);
    const int32_t* const slot = s.projected_slot.data();
    // Each row is walked down to the lowest child written, whose remaining
    // utility needs only the candidates above it.
    std::size_t lowest = lists.size();
    for (const auto& [j, child] : wanted) lowest = std::min(lowest, j);
    const auto stop = static_cast<CompactRoots::Rank>(lowest);
    for (std::size_t a = 0; a < X.tids.size(); ++a) {
        fetch_compact_rows_ahead(X.tids, a);
        const int32_t t = X.tids[a];
        const uint64_t key = row_key(t);
        const CompactRoots::Rank* row = roots.row(t);
        double remaining = 0.0;
        for (int64_t k = roots.row_size(t) - 1; k >= 0 && row[k] >= stop; --k) {
            const auto j = static_cast<std::size_t>(row[k]);
            const int32_t w = slot[j];
            if (w >= 0) {
                Scratch::ChildCursor& c = s.cursors[static_cast<std::size_t>(w)];
                const double iu = s.child_iu[static_cast<std::size_t>(w)];
                *c.tids++ = t;
                *c.iu++ = iu;
                *c.ru++ = remaining;
                c.iutil += iu;
                c.rutil += remaining;
                c.hash += key;
            }
            remaining += roots.utility[j];
        }
    }
}

UL THUIsl::expand_compact_root(const UL& list, std::size_t i) const {
    const CompactRoots& roots = compact_;
    const auto rank = static_cast<CompactRoots::Rank>(i);
    UL out(list.item);
    out.iutil = list.iutil;
    out.rutil = list.rutil;
    out.ig = list.ig;
    out.tids = list.tids;
    out.iu.assign(list.tids.size(), roots.utility[i]);
    out.ru.resize(list.tids.size());
    for (std::size_t a = 0; a < list.tids.size(); ++a) out.ru[a] = roots.remaining(list.tids[a], rank);
    return out;
}

// The sums, row-set hash and class counts of the children of lists[i] with
// the siblings marked Projected, from one pass over its rows, with the very
// operations the rows of each child would be summed with.
void THUIsl::count_children(Scratch& s, const std::vector<const UL*>& lists, std::size_t i,
                            const LevelRows& rows, const UL* parent,
                            const std::vector<int32_t>& y) const {
    const UL& X = *lists[i];
    const std::size_t n = lists.size();
    const int64_t base = rows.list_begin[i];
    const auto n_cls = static_cast<std::size_t>(n_classes_);
    clear_child_counts(s, n, i, n_cls);
    s.sibling_iu.resize(n);
    s.sibling_ru.resize(n);
    bool any = false;
    for (std::size_t j = i + 1; j < n; ++j) {
        const bool counted = s.siblings[j] == Sibling::Projected;
        any = any || counted;
        s.sibling_iu[j] = counted ? lists[j]->iu.data() : nullptr;
        s.sibling_ru[j] = lists[j]->ru.data();
    }
    if (!any) return;
    int32_t* const classes = s.child_classes.data();
    for (std::size_t a = 0; a < X.tids.size(); ++a) {
        const double xu = X.iu[a];
        const int32_t r = rows.row(static_cast<std::size_t>(base) + a, X, a);
        const double pu = parent != nullptr ? entry_utility(*parent, static_cast<std::size_t>(r)) : 0.0;
        const int32_t t = X.tids[a];
        const uint64_t key = row_key(t);
        const int32_t label =
            static_cast<std::size_t>(t) < y.size() ? y[static_cast<std::size_t>(t)] : -1;
        const int32_t end = rows.row_begin[static_cast<std::size_t>(r) + 1];
        for (int32_t e = rows.entry_of[static_cast<std::size_t>(base) + a] + 1; e < end; ++e) {
            const auto j = static_cast<std::size_t>(rows.entry_list[e]);
            const double* iu = s.sibling_iu[j];
            if (iu == nullptr) continue;
            const auto b = static_cast<std::size_t>(rows.entry_pos[e]);
            s.child_iutil[j] += xu + iu[b] - pu;
            s.child_rutil[j] += s.sibling_ru[j][b];
            s.child_hash[j] += key;
            if (label >= 0) ++classes[j * n_cls + static_cast<std::size_t>(label)];
        }
    }
}

THUIsl::BoundEstimate::BoundEstimate(const UL& X, bool prune, double threshold, bool exactness,
                                     const RootBoundTerms* terms) {
    double terms_sum = 0.0;
    double magnitude = 0.0;
    bool non_negative = true;
    bool integral = exactness;
    if (terms != nullptr) {
        terms_sum = terms->sum;
        magnitude = terms->magnitude;
        non_negative = terms->non_negative;
        integral = exactness && terms->integral;
    }
    for (std::size_t a = 0; terms == nullptr && a < X.tids.size(); ++a) {
        const double d = X.iu[a] + X.ru[a];
        non_negative = non_negative && d >= 0.0;
        terms_sum += d;
        if (!integral) continue;
        integral = is_integral(X.iu[a]) && is_integral(X.ru[a]);
        magnitude += std::fabs(X.iu[a]) + std::fabs(X.ru[a]);
    }
    const double start = X.iutil + X.rutil;
    decidable = prune && non_negative && std::isfinite(terms_sum) && std::isfinite(start) &&
                std::isfinite(threshold);
    // Integers whose magnitudes sum to at most 2^52 leave every partial sum
    // exact, in any order: the estimate is then the merge's final bound.
    exact = decidable && integral && is_integral(start) && magnitude <= 0x1p52;
    // Each sum of k non-negative terms is within (k + 1)u of its magnitude;
    // twice their total covers the estimate's own rounding too.
    margin = 2.0 * (2.0 * static_cast<double>(X.tids.size()) + 8.0) * 0x1p-53 *
             (std::fabs(start) + 2.0 * terms_sum);
    outside_all = start - terms_sum;
}

// With non-negative terms the merge's running bound only falls, so it
// prunes exactly when its final value, X's bound minus the terms of X's
// rows outside the child, is below the threshold; that value is the start
// minus all of X's terms plus those of the common rows, up to the margin.
THUIsl::Sibling THUIsl::BoundEstimate::verdict(double common_terms, double threshold) const {
    if (!decidable) return Sibling::Merge;
    const double estimate = outside_all + common_terms;
    if (estimate + margin < threshold) return Sibling::Pruned;
    if (estimate - margin >= threshold) return Sibling::Projected;
    return Sibling::Merge;
}

double THUIsl::BoundEstimate::kept_at_or_below(double common_terms) const {
    const double estimate = outside_all + common_terms;
    return exact ? estimate : estimate - margin;
}

double THUIsl::BoundEstimate::abandoned_above(double common_terms) const {
    const double estimate = outside_all + common_terms;
    return exact ? estimate : estimate + margin;
}

// The children of lists[i] with the siblings marked Projected, from one
// pass over its rows: row by row in ascending order, with the very
// operations of the merge join (siblings left Merge are joined by join()).
std::vector<UL> THUIsl::project_children(Scratch& s, const LevelView& view,
                                         const Extension& ext) const {
    const std::vector<const UL*>& lists = view.lists;
    const std::size_t i = ext.i;
    const std::size_t n = lists.size();
    std::vector<UL> children;
    children.reserve(static_cast<std::size_t>(
        std::count(s.siblings.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.siblings.end(),
                   Sibling::Projected)));
    std::vector<std::pair<std::size_t, UL*>>& wanted = s.wanted;
    wanted.clear();
    for (std::size_t j = i + 1; j < n; ++j) {
        if (s.siblings[j] != Sibling::Projected) continue;
        children.emplace_back(lists[j]->item);
        wanted.emplace_back(j, &children.back());
    }
    if (children.empty()) return children;
    // Also sets projected_slot: child w's place is w.
    write_level_children(s, view, ext, wanted);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        wanted[w].second->iutil = s.cursors[w].iutil;
        wanted[w].second->rutil = s.cursors[w].rutil;
    }
    return children;
}

void THUIsl::open_child_cursors(Scratch& s, const std::vector<const UL*>& lists, std::size_t i,
                                const std::vector<std::pair<std::size_t, UL*>>& wanted,
                                bool sibling_entries) const {
    s.projected_slot.resize(lists.size());
    std::fill(s.projected_slot.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              s.projected_slot.end(), -1);
    s.cursors.resize(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const auto [j, child] = wanted[w];
        s.projected_slot[j] = static_cast<int32_t>(w);
        s.lists.size_rows(*child, static_cast<std::size_t>(s.common_rows[j]));
        const UL* sibling = sibling_entries ? lists[j] : nullptr;
        s.cursors[w] = {child->tids.data(), child->iu.data(), child->ru.data(),
                        sibling != nullptr ? sibling->iu.data() : nullptr,
                        sibling != nullptr ? sibling->ru.data() : nullptr, 0.0, 0.0, 0};
    }
}

// A child's size is its common rows, counted over the very entries this
// pass visits, so its rows are sized once and written through cursors.
void THUIsl::write_children(Scratch& s, const std::vector<const UL*>& lists, std::size_t i,
                            const LevelRows& rows, const UL* parent,
                            const std::vector<std::pair<std::size_t, UL*>>& wanted) const {
    const UL& X = *lists[i];
    const std::size_t nx = X.tids.size();
    const int64_t base = rows.list_begin[i];
    open_child_cursors(s, lists, i, wanted, true);
    const int32_t* const slot = s.projected_slot.data();
    Scratch::ChildCursor* const cursors = s.cursors.data();
    for (std::size_t a = 0; a < nx; ++a) {
        const int32_t r = rows.row(static_cast<std::size_t>(base) + a, X, a);
        const double pu = parent != nullptr ? entry_utility(*parent, static_cast<std::size_t>(r)) : 0.0;
        const double xu = X.iu[a];
        const int32_t t = X.tids[a];
        const uint64_t key = row_key(t);
        const int32_t end = rows.row_begin[static_cast<std::size_t>(r) + 1];
        for (int32_t e = rows.entry_of[static_cast<std::size_t>(base) + a] + 1; e < end; ++e) {
            const int32_t w = slot[rows.entry_list[e]];
            if (w < 0) continue;
            Scratch::ChildCursor& c = cursors[w];
            const auto b = static_cast<std::size_t>(rows.entry_pos[e]);
            const double iu = xu + c.sibling_iu[b] - pu;
            const double ru = c.sibling_ru[b];
            *c.tids++ = t;
            *c.iu++ = iu;
            *c.ru++ = ru;
            // The sums of seal_from_arrays, in the same (row) order.
            c.iutil += iu;
            c.rutil += ru;
            c.hash += key;
        }
    }
}

// The gain gate on a child (drop when its gain is <= G, a NaN gain kept).
// The exact gain is computed where the cheap gate cannot decide, and for
// every child that may still be saved: a child below the threshold now
// stays below it (the threshold only rises), so it is never saved and its
// gain is only ever compared with G again. Such a child carries +infinity,
// which passes those comparisons as its true gain does. Relaxed children are
// saved by gain whenever their utility is positive, so theirs is exact.
bool THUIsl::keeps_gain(Scratch& s, UL& child, bool relaxed, double T,
                        const ReferenceCounts& reference,
                        const GainGate::Reference& gate_reference,
                        const std::vector<int32_t>& y) const {
    if (!relaxed) {
        const GainVerdict verdict = gain_gate_.decide(gate_reference, child.tids, y, G, s.gain);
        if (verdict == GainVerdict::Fails) return false;
        if (verdict == GainVerdict::Passes && !(child.iutil > 0.0 && child.iutil >= T)) {
            child.ig = kInfinity;
            return true;
        }
    }
    child.ig = information_gain_against(reference, child.tids, y, s.count_scratch);
    return !(child.ig <= G);  // a NaN gain is kept
}

bool THUIsl::keeps_counted_gain(Scratch& s, UL& child, int64_t n_rows, const int32_t* classes,
                                const ReferenceCounts& reference) const {
    child.ig = information_gain_from_counts(reference, classes, n_rows, s.count_scratch);
    return !(child.ig <= G);  // a NaN gain is kept
}

UL THUIsl::join(const UL* parent, const UL& X, const UL& Y, bool prune, double T,
                double* lowest_bound) const {
    if (X.tids.empty() || Y.tids.empty()) return UL(Y.item);
    double bound = X.iutil + X.rutil;
    double lowest = kInfinity;
    std::vector<int32_t> tids;
    std::vector<double> iu;
    std::vector<double> ru;
    const std::size_t nx = X.tids.size();
    const std::size_t ny = Y.tids.size();
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t p = 0;
    while (a < nx) {
        const int32_t t = X.tids[a];
        if (b >= ny || t < Y.tids[b]) {
            if (prune) {
                bound -= X.iu[a] + X.ru[a];
                if (T > bound) return UL(Y.item);
                if (bound < lowest) lowest = bound;
            }
            ++a;
        } else if (Y.tids[b] < t) {
            ++b;
        } else {
            double pu = 0.0;
            bool in_parent = true;
            if (parent != nullptr) {
                const auto& pt = parent->tids;
                while (p < pt.size() && pt[p] < t) ++p;
                in_parent = p < pt.size() && pt[p] == t;
                if (in_parent) pu = entry_utility(*parent, p);
            }
            if (in_parent) {
                tids.push_back(t);
                iu.push_back(X.iu[a] + Y.iu[b] - pu);
                ru.push_back(Y.ru[b]);
            }
            ++a;
            ++b;
        }
    }
    if (lowest_bound != nullptr) *lowest_bound = lowest;
    UL child(Y.item);
    if (!tids.empty()) child.seal_from_arrays(std::move(tids), std::move(iu), std::move(ru));
    return child;
}

// The speculative search -----------------------------------------------------------

void THUIsl::SpecSearch::check_stop() {
    if (run_.stop.load(std::memory_order_relaxed)) throw SearchStopped{};
    if (abandoned_ != nullptr && abandoned_->load(std::memory_order_relaxed)) throw LogFull{};
    if (miner_.deadline.passed()) {
        run_.timed_out.store(true);
        run_.stop.store(true);
        throw SearchStopped{};
    }
}

void THUIsl::SpecSearch::log_child(Block& block, const LevelNodes& nodes, std::size_t j,
                                   const UL& child, std::size_t same, double lowest_bound) {
    const bool leads = same >= block.kept_positions.size();
    const int32_t leader = leads ? block.logged : block.kept_positions[same];
    append_node(child, nodes.position(j), leader,
                std::min(scratch.kept_at_or_below[j], lowest_bound),
                std::min(scratch.abandoned_above[j], lowest_bound));
    if (leads) block.kept_positions.push_back(block.logged);
    ++block.logged;
}

void THUIsl::SpecSearch::append_node(const UL& child, int32_t sibling, int32_t leader,
                                     double kept_at_or_below, double abandoned_above) {
    if (log_->nodes.size() == log_->nodes.capacity()) grow_log();
    LoggedChild node;
    node.iutil = child.iutil;
    node.rutil = child.rutil;
    node.ig = child.ig;
    node.kept_at_or_below = kept_at_or_below;
    node.abandoned_above = abandoned_above;
    node.item = child.item;
    node.sibling = sibling;
    node.leader = leader;
    log_->nodes.push_back(node);
}

void THUIsl::SpecSearch::close_block(const LevelNodes& nodes, std::size_t i,
                                     const Block& block) {
    const uint32_t begin = block.begin;
    const auto count = static_cast<uint32_t>(log_->nodes.size() - begin);
    if (nodes.positions == nullptr || nodes.above) {
        log_->root_children = count;
        return;
    }
    LoggedChild& node = log_->nodes[nodes.begin + static_cast<uint32_t>((*nodes.positions)[i])];
    node.children_begin = begin;
    node.children_count = count;
}

bool THUIsl::SpecSearch::logs_have_room(const ParallelRun& run) {
    return run.log_bytes.load(std::memory_order_relaxed) < kMaxLogBytes / 2;
}

// Doubles the log's room, counted against what all logs together may hold
// and weighed by the memory guard.
void THUIsl::SpecSearch::grow_log() {
    const std::size_t have = log_->nodes.capacity();
    const std::size_t want = std::max<std::size_t>(2 * have, 16);
    if (want > std::numeric_limits<uint32_t>::max()) throw LogFull{};
    const uint64_t bytes = static_cast<uint64_t>(want) * sizeof(LoggedChild);
    const uint64_t added = bytes - log_->bytes;
    log_->bytes = bytes;
    const uint64_t total = run_.log_bytes.fetch_add(added) + added;
    if (total > kMaxLogBytes) throw LogFull{};
    if (total > kUnweighedLogBytes)
        ensure_table_fits(total, 1, "mining search logs (bytes=" + std::to_string(total) + ")");
    log_->nodes.reserve(want);
}

template bool THUIsl::open_level<THUIsl::LiveSearch>(LiveSearch&, LevelView&, Level&);
template void THUIsl::extend_all<THUIsl::LiveSearch>(LiveSearch&, LevelView&);
template void THUIsl::extend<THUIsl::LiveSearch>(LiveSearch&, LevelView&, std::size_t);
template void THUIsl::extend<THUIsl::SpecSearch>(SpecSearch&, LevelView&, std::size_t);

}  // namespace dalmek
