// One mined pattern and the two-list result of the relaxed quota variant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/numeric_order.h"

namespace dalmek {

struct PatternEntry {
    double utility = 0.0;        // summed row utility of the pattern (RIU for one-item paths)
    std::vector<int32_t> items;  // 1-based item ids, in the order the miner built them
    double ig = 0.0;             // information gain in nats; NaN when covering the whole reference set
};

struct AugmentedPatternsResult {
    std::vector<PatternEntry> patterns;          // utility-ranked
    std::vector<PatternEntry> relaxed_patterns;  // information-gain-ranked
};

// Sorts by ig descending (NaN last; equal gains keep their order) and keeps
// the first K entries: the final ranking of the relaxed drivers.
inline void sort_by_ig_descending_cut(std::vector<PatternEntry>& patterns, std::size_t K) {
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const PatternEntry& a, const PatternEntry& b) {
                         return greater_nan_last(a.ig, b.ig);
                     });
    if (patterns.size() > K) patterns.resize(K);
}

}  // namespace dalmek
