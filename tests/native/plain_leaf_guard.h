// The leaf-statistics guard of the plain recursive miner and of the plain
// scan: both weigh their leaf maps the way the miner did before its scan ran
// on all cores.
#pragma once

#include <cstdint>
#include <string>

#include "core/memory_guard.h"

namespace dalmek::plain {

// Leaves are created one update at a time. Before an update that may create
// one, the table is weighed once it has reached the size weighed last, then
// with an eighth of headroom, so the guard runs only O(log leaves) times and
// the table never outgrows what it passed.
class LeafTableGuard {
public:
    explicit LeafTableGuard(uint64_t bytes_per_leaf) : bytes_per_leaf_(bytes_per_leaf) {}
    void before_insert() {
        if (leaves_ < weighed_) return;
        weighed_ = leaves_ + leaves_ / 8 + 1024;
        ensure_table_fits(weighed_, bytes_per_leaf_,
                          "mining leaf statistics (leaves=" + std::to_string(weighed_) + ")");
    }
    void created() { ++leaves_; }

private:
    uint64_t bytes_per_leaf_;
    uint64_t leaves_ = 0;
    uint64_t weighed_ = 0;
};

}  // namespace dalmek::plain
