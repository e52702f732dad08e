// What a speculative task of the recursive miner records of the sub-tree of
// one list (a root's, or one split from a root's, parallel_search.cpp), for
// the replay in serial order.
//
// The task searches at a threshold no higher than the serial search's at the
// same point, so everything its gates removed the serial search removes too;
// what they kept is logged with the values those gates compare with the
// threshold, and the replay decides them again at the real one. Each
// extended list's children form one block of nodes in the order of their
// siblings; a child whose rows equal those of an earlier child is logged but
// not extended (its leader is). A split task's log holds only the block of
// its list's children; the blocks below each of them are in the logs of their
// own tasks, which name their siblings by node of that block.
//
// The seven checks that read the threshold T: what each compares, where it
// is made (in thuisl_search.cpp; TaskBoard in parallel_search.cpp), what the
// speculative search logs of it and how the replay (search_replay.cpp)
// decides it at the real T. Under a relaxed root no check reads T, and the
// offer asks only iutil > 0.
//
// check (where)             compares                 logged                  replayed
// ------------------------  -----------------------  ----------------------  ----------------------
// extension gate            T > iutil + rutil        the child's iutil,      extension_gate at the
// (extension_gate, via      fails, after ig > G and  rutil and ig            replay's T
// extends: extend,          iutil > 0; not read                              (Replay::run,
// open_level,               under a relaxed prefix                           Replay::level)
// TaskBoard::claim;
// write_kept_rows for
// which rows to write)
// offer (offered, in        iutil >= T, with         nothing is offered;     offered, then the
// save_level)               iutil > 0 and ig > G; a  the child's iutil and   heap's bound as
//                           full heap then takes     ig                      HeapThreshold tracks
//                           only iutil > T                                   it (Replay::offer)
// EUCS cell (eucs_passes,   cell < T, or no cell,    both thresholds of the  T > abandoned_above
// in gate_siblings)         drops the sibling        child narrowed to the   drops the child
//                                                    cell (not to a NaN      (Replay::select)
//                                                    one)
// merge bound (join, from   T > X's running bound    the lowest bound the    as the EUCS cell;
// make_child)               abandons the join        pruning tested, into    exact, so never
//                                                    both thresholds         undecidable
// bound estimate            estimate + margin < T    for a projected child:  T > abandoned_above
// (BoundEstimate::verdict,  prunes,                  the estimate, exact or  drops the child; else
// via row_verdict per       estimate - margin >= T   minus and plus the      T > kept_at_or_below
// sibling and children_of   projects, else the join  margin, into            is undecidable: the
// for all)                  decides; every sibling   kept_at_or_below and    sub-tree is searched
//                           at once when the         abandoned_above         live
//                           largest prunes
// gain gate (keeps_gain,    a child the cheap gate   the child's ig: exact   nothing: ig is read
// from make_child;          passes has its exact     at or above the task's  against G, where
// root_gain in thuisl.cpp   gain taken only at       T, else +infinity       +infinity and the
// for the roots)            iutil >= T (with         where the cheap gate    exact gain agree, and
//                           iutil > 0), else         passed                  offered lists carry
//                           carries +infinity                                the exact one
// row-set de-duplication    the first child of a     every child past its    a duplicate of a kept
// (duplicate_of, in         row set that T leaves    gain gate, with its     leader is dropped; one
// keep_children)            is kept, later ones are  leader: the first       whose leader T removes
//                           dropped                  logged with its rows    is undecidable
//                                                                            (Replay::select)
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

// The log of one task's sub-tree, the extension of one list: the list's
// children are the block starting at node 0. Where the task was split, the
// extension of each of those children is a task of its own with a log of its
// own, whose first block holds that child's children.
struct TaskLog {
    uint32_t root_children = 0;
    std::vector<LoggedChild> nodes;
    // Per node of the first block, where split: the log of its extension
    // (null where the node is not extended); empty where not split.
    std::vector<TaskLog*> below;
    bool complete = false;  // false when the task stopped before its end
    uint64_t bytes = 0;     // the room counted for its nodes among all logs
    int owner = 0;          // the thread that wrote it, which also frees it
};

}  // namespace dalmek
