// The two ways the recursive miner's search runs, for the miner's own units:
// live, on the miner's heaps at the miner's threshold, and speculative, as a
// task of the parallel search that logs one root's sub-tree (search_log.h)
// at a threshold no higher than the serial search's at the same point.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mining/recursive/search_log.h"
#include "mining/recursive/thuisl.h"

namespace dalmek {

// Thrown inside a search that another thread has ended (an error, the
// deadline); caught where the thread's part of the parallel search ends.
struct SearchStopped {};

// What the tasks of one parallel search read of each other.
struct THUIsl::ParallelRun {
    std::atomic<bool> stop{false};       // an error or the deadline ended the search
    std::atomic<bool> timed_out{false};  // a task found the deadline passed
    // The threshold of the replay so far: the serial search's at a point
    // before every sub-tree not yet replayed.
    std::atomic<double> threshold{0.0};
    std::atomic<uint64_t> log_bytes{0};  // what the logs of all tasks hold
};

// A level opened by a speculative task and handed over to the tasks of its
// lists' extensions, which only read it: the task's kept children and their
// prepared level, kept until the last of those tasks ends. Its lists are
// nodes of the first block of the splitting task's log.
struct THUIsl::SplitLevel {
    SplitLevel(std::shared_ptr<const SplitLevel> above_in, const LevelView& below,
               std::vector<UL>&& kept_in, std::vector<const UL*>&& lists_in, Level&& level_in,
               std::vector<int32_t>&& positions_in)
        : above(std::move(above_in)),
          kept(std::move(kept_in)),
          lists(std::move(lists_in)),
          level(std::move(level_in)),
          positions(std::move(positions_in)),
          view{lists,  below.items, below.parent, below.depth, below.prefix_relaxed,
               below.y, LevelNodes{0, &positions, true}, &level} {
        // The gate's reference points at the parent's class counts, which
        // moved with the level.
        level.gate_reference.counts = &level.reference;
    }

    std::shared_ptr<const SplitLevel> above;  // the level holding view.parent; null: the roots
    std::vector<UL> kept;                     // the lists, which `lists` points into
    std::vector<const UL*> lists;
    Level level;
    std::vector<int32_t> positions;  // per list: its node in the splitting task's first block
    LevelView view;                  // each task extends a copy
};

// The live search's logging hooks are empty: it logs nothing and asks no
// estimate to tell whether it is exact.
class THUIsl::LiveSearch {
public:
    static constexpr bool kSplits = false;

    // `stop`, when given, ends the search soon after it is set.
    LiveSearch(THUIsl& miner, Scratch& scratch, const std::atomic<bool>* stop = nullptr)
        : scratch(scratch), miner_(miner), stop_(stop) {}

    double threshold() const { return miner_.threshold; }
    void tick() {
        if (miner_.ticker_.tick()) throw_timeout();
        if (stop_ != nullptr && (++steps_ & 0xFFu) == 0 && stop_->load(std::memory_order_relaxed))
            throw SearchStopped{};
    }
    // `steps` deadline tests at once, for steps whose work is known to be void.
    void ticks(std::size_t steps) {
        if (miner_.deadline.active()) {
            for (std::size_t k = 1; k <= steps; ++k)
                if (miner_.ticker_.passed_at(k)) {
                    miner_.ticker_.advance(k);
                    throw_timeout();
                }
            miner_.ticker_.advance(steps);
        }
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) throw SearchStopped{};
    }
    void offer(const std::vector<int32_t>& items, const UL& list) { miner_.save(items, list); }

    struct Block {};
    static Block open_block() { return {}; }
    static void close_block(const LevelNodes&, std::size_t, const Block&) {}
    static LevelNodes nodes_below(const Block&) { return {}; }
    static BoundEstimate estimate_bound(const UL& X, bool prune, double T,
                                        const RootBoundTerms* terms) {
        return BoundEstimate(X, prune, T, false, terms);
    }
    static void bound_siblings(std::size_t) {}
    static void bound_sibling(std::size_t, double, double) {}
    static double* join_bound(double&) { return nullptr; }
    static void log_child(Block&, const LevelNodes&, std::size_t, const UL&, std::size_t,
                          double) {}

    Scratch& scratch;

private:
    THUIsl& miner_;
    const std::atomic<bool>* stop_;
    uint32_t steps_ = 0;
};

class THUIsl::SpecSearch {
public:
    // Raised when the logs of all tasks would outgrow what they may hold;
    // the task is then run live instead.
    struct LogFull {};
    // Whether the logs of all tasks hold less than half of what they may.
    static bool logs_have_room(const ParallelRun& run);

    static constexpr bool kSplits = true;

    SpecSearch(const THUIsl& miner, Scratch& scratch, ParallelRun& run)
        : scratch(scratch), miner_(miner), run_(run) {}
    // The log the following extension is recorded in.
    void log_into(TaskLog& log) { log_ = &log; }
    // The extension stops as its log would (LogFull) once `abandoned` is set.
    void abandon_on(const std::atomic<bool>* abandoned) { abandoned_ = abandoned; }
    // The following extension, of a list of a level at depth `depth` whose
    // level holds view.parent in `above` (null: the roots), hands its first
    // level over into `out` (SplitLevel) where that level holds at least
    // `min_lists` lists.
    void split_into(std::shared_ptr<SplitLevel>& out, std::shared_ptr<const SplitLevel> above,
                    int32_t depth, std::size_t min_lists) {
        out_ = &out;
        above_ = std::move(above);
        split_depth_ = depth + 1;
        split_lists_ = min_lists;
    }
    // Whether the extension hands the opened level `below` over.
    bool splits(const LevelView& below) const {
        return out_ != nullptr && below.depth == split_depth_ && below.lists.size() >= split_lists_;
    }

    // The published threshold: no higher than the serial search's at any
    // point of this task's sub-trees, and rising as the replay goes on.
    double threshold() const { return run_.threshold.load(std::memory_order_relaxed); }
    void tick() {
        if ((++steps_ & 0xFFu) == 0) check_stop();
    }
    void ticks(std::size_t steps) {
        steps_ += static_cast<uint32_t>(steps);
        check_stop();
    }
    // Offers are decided in the replay.
    void offer(const std::vector<int32_t>&, const UL&) {}

    // The block of one extension's children in the log.
    struct Block {
        uint32_t begin = 0;  // its first node
        int32_t logged = 0;  // its nodes so far
        std::vector<int32_t> kept_positions;  // per kept child: its node's position
    };
    Block open_block() const {
        Block block;
        block.begin = static_cast<uint32_t>(log_->nodes.size());
        return block;
    }
    // Records the block as the children of lists[i] of the level at `nodes`.
    void close_block(const LevelNodes& nodes, std::size_t i, const Block& block);
    // Hands it over, with the kept children the level's lists point into.
    void split(const LevelView& below, std::vector<UL>&& kept, std::vector<const UL*>&& lists,
               Level&& level, Block& block) {
        *out_ = std::make_shared<SplitLevel>(std::move(above_), below, std::move(kept),
                                             std::move(lists), std::move(level),
                                             std::move(block.kept_positions));
    }
    // Where the level of the block's kept children stands in the log.
    static LevelNodes nodes_below(const Block& block) {
        return LevelNodes{block.begin, &block.kept_positions};
    }
    // The estimate of the joins' bound pruning, with whether it is exact.
    static BoundEstimate estimate_bound(const UL& X, bool prune, double T,
                                        const RootBoundTerms* terms) {
        return BoundEstimate(X, prune, T, true, terms);
    }
    // The thresholds at and below which the child with sibling j is kept,
    // and above which it is gone, as its bound estimate and EUCS cell tell.
    void bound_siblings(std::size_t n) {
        scratch.kept_at_or_below.resize(n);
        scratch.abandoned_above.resize(n);
    }
    void bound_sibling(std::size_t j, double kept_at_or_below, double abandoned_above) {
        scratch.kept_at_or_below[j] = kept_at_or_below;
        scratch.abandoned_above[j] = abandoned_above;
    }
    // Where a join leaves the lowest bound its pruning tested.
    static double* join_bound(double& lowest_bound) { return &lowest_bound; }
    // Logs the child with sibling j, whose rows are those of the kept child
    // `same` (or of none, same = the kept count), with the thresholds it is
    // kept at: its sibling's, and the lowest bound its join tested.
    void log_child(Block& block, const LevelNodes& nodes, std::size_t j, const UL& child,
                   std::size_t same, double lowest_bound);

    Scratch& scratch;

private:
    void append_node(const UL& child, int32_t sibling, int32_t leader, double kept_at_or_below,
                     double abandoned_above);
    void check_stop();
    void grow_log();

    const THUIsl& miner_;
    TaskLog* log_ = nullptr;
    ParallelRun& run_;
    uint32_t steps_ = 0;
    const std::atomic<bool>* abandoned_ = nullptr;
    std::shared_ptr<SplitLevel>* out_ = nullptr;
    std::shared_ptr<const SplitLevel> above_;
    int32_t split_depth_ = 0;
    std::size_t split_lists_ = 0;
};

}  // namespace dalmek
