// What a speculative task of the recursive miner records of the sub-tree of
// one root list, for the replay in serial order.
//
// The task searches at a threshold no higher than the serial search's at the
// same point, so everything its gates removed the serial search removes too;
// what they kept is logged with the values those gates compare with the
// threshold, and the replay decides them again at the real one. Each
// extended list's children form one block of nodes in the order of their
// siblings; a child whose rows equal those of an earlier child is logged but
// not extended (its leader is).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace dalmek {

// One child list (pattern) of the logged sub-tree.
struct LoggedChild {
    double iutil = 0.0;
    double rutil = 0.0;
    double ig = 0.0;
    // The child exists at threshold T when !(T > kept_at_or_below) and is
    // gone when T > abandoned_above; in between the log cannot tell.
    double kept_at_or_below = std::numeric_limits<double>::infinity();
    double abandoned_above = std::numeric_limits<double>::infinity();
    uint32_t children_begin = 0;  // its own block, into the log's nodes
    uint32_t children_count = 0;
    int32_t item = 0;
    int32_t sibling = 0;  // position of the joined sibling in the parent's level
    int32_t leader = 0;   // position in this block of the first child with the same rows
};

// The log of one root list's sub-tree: the root's children are the block
// starting at node 0.
struct TaskLog {
    uint32_t root_children = 0;
    std::vector<LoggedChild> nodes;
    bool complete = false;  // false when the task stopped before its end
    uint64_t bytes = 0;     // the room counted for its nodes among all logs
    int owner = 0;          // the thread that wrote it, which also frees it
};

}  // namespace dalmek
