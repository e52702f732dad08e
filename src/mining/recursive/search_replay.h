// The replay of speculative task logs (search_log.h) into the recursive
// miner's heaps, one root's sub-tree at a time in serial order. It walks a
// log as the serial search would walk the sub-tree: the same save phases,
// gates and de-duplication, decided at the miner's own threshold, which
// rises as the replayed patterns are offered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/bounded_heap.h"
#include "mining/recursive/search_log.h"
#include "mining/recursive/thuisl.h"

namespace dalmek {

class THUIsl::Replay {
public:
    explicit Replay(THUIsl& miner);

    // Where the logs below a split task come from: each once its task has
    // ended (false where it stayed incomplete), while other tasks may still
    // write theirs; and where the replay is done with one.
    class Logs {
    public:
        virtual bool await(TaskLog& log) = 0;
        virtual void done(TaskLog& log) = 0;

    protected:
        ~Logs() = default;
    };
    enum class Outcome { Replayed, Undecided, Incomplete };

    // Replays the sub-tree of roots[i] from its complete log, and from the
    // logs below it where its task was split (TaskLog::below, taken from
    // `logs` as it reaches them), into the heaps; the logs were made at
    // thresholds no higher than the miner's at the same points.
    // Returns Undecided, with the heaps as they were, where a log cannot
    // decide a gate the way the serial search would (a join's bound lies
    // within its rounding margin of the threshold, or the serial search
    // keeps a child the task found to be a duplicate of one the threshold now
    // removes), and Incomplete where a log below stayed incomplete; the
    // sub-tree must then be searched live. A passed deadline leaves the heaps
    // with the patterns replayed so far and throws "mining_timeout".
    Outcome run(const TaskLog& log, const std::vector<const UL*>& roots, std::size_t i,
                Logs& logs);

    // Takes the heap's utilities afresh, after a live search changed them.
    void resync();

private:
    struct Undecidable {};
    struct Incomplete {};
    struct Offer {
        bool by_ig;
        double utility;
        double ig;
        std::vector<int32_t> items;
    };

    void level(const TaskLog& log, int32_t depth, bool root_relaxed, bool first);
    void select(const TaskLog& log, uint32_t begin, uint32_t count, double T,
                const std::vector<char>* parent_present, int32_t depth);
    void offer(const LoggedChild& node, bool root_relaxed);
    void apply();
    void tick();

    THUIsl& miner_;
    Logs* logs_ = nullptr;  // the current run's
    // The heap's threshold as the replayed offers would leave it; they reach
    // the heaps once the whole sub-tree has been replayed.
    HeapThreshold track_;
    std::vector<Offer> offers_;
    std::vector<int32_t> items_;  // the prefix of the level being replayed
    // Per depth: the level's lists (positions in its block) and, per
    // position of the block, whether it is one of them.
    std::vector<std::vector<int32_t>> members_;
    std::vector<std::vector<char>> present_;
    std::vector<uint32_t> begin_;  // per depth: the level's block
};

}  // namespace dalmek
