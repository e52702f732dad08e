// The bounded binary min-heap that every miner keeps its results in. The
// array order is the order of the returned list, so the sift-up and pop are
// written out here instead of using std::push_heap/std::pop_heap, whose
// tie-breaking differs. Every comparison is a strict `>` on the key: equal
// keys never move, and any comparison with NaN is false.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/pattern.h"

namespace dalmek {

struct UtilityKey {
    double operator()(const PatternEntry& e) const { return e.utility; }
};
struct IgKey {
    double operator()(const PatternEntry& e) const { return e.ig; }
};

// Moves heap[pos] up over the slots [0, pos] while its parent's key is
// strictly greater.
template <typename Key>
void heap_sift_up(std::vector<PatternEntry>& heap, std::size_t pos, Key key) {
    PatternEntry entry = std::move(heap[pos]);
    const double k = key(entry);
    while (pos > 0) {
        const std::size_t parent = (pos - 1) / 2;
        if (!(key(heap[parent]) > k)) break;
        heap[pos] = std::move(heap[parent]);
        pos = parent;
    }
    heap[pos] = std::move(entry);
}

// Pops the root of a heap of size s into slot s - 1: a hole descends from the
// root into the smaller child (the right one only when strictly smaller),
// then the last entry fills the hole and sifts up over the first s - 1 slots.
template <typename Key>
void heap_pop_root_to_back(std::vector<PatternEntry>& heap, Key key) {
    const std::size_t s = heap.size();
    if (s < 2) return;
    PatternEntry root = std::move(heap[0]);
    std::size_t hole = 0;
    const std::size_t last_parent = (s - 2) / 2;
    while (true) {
        std::size_t child = 2 * hole + 1;
        if (child >= s) break;
        if (child + 1 < s && key(heap[child]) > key(heap[child + 1])) ++child;
        heap[hole] = std::move(heap[child]);
        hole = child;
        if (hole > last_parent) break;
    }
    if (hole != s - 1) {
        heap[hole] = std::move(heap[s - 1]);
        heap_sift_up(heap, hole, key);
    }
    heap[s - 1] = std::move(root);
}

// Offers an entry to a heap of capacity K (K >= 1) with its running
// threshold: below capacity it is appended and sifted up (the threshold
// becomes the root's key on reaching K); at capacity it replaces the root
// only when its key is strictly above the threshold. Returns true if taken.
template <typename Key>
bool bounded_heap_offer(std::vector<PatternEntry>& heap, double& threshold, std::size_t K,
                        PatternEntry entry, Key key) {
    if (heap.size() < K) {
        heap.push_back(std::move(entry));
        heap_sift_up(heap, heap.size() - 1, key);
        if (heap.size() == K) threshold = key(heap[0]);
        return true;
    }
    if (!(key(entry) > threshold)) return false;
    heap_pop_root_to_back(heap, key);
    heap.back() = std::move(entry);
    heap_sift_up(heap, heap.size() - 1, key);
    threshold = key(heap[0]);
    return true;
}

// The threshold a bounded heap of capacity K keeps as entries are offered to
// it (bounded_heap_offer with UtilityKey), from the entries' utilities alone:
// the smallest of K values once K are held, else the starting threshold.
// Utilities are never NaN here, so any min-heap order gives the same values.
class HeapThreshold {
public:
    HeapThreshold() = default;
    HeapThreshold(std::size_t K, double threshold, std::vector<double> values)
        : K_(K), threshold_(threshold), values_(std::move(values)) {
        std::make_heap(values_.begin(), values_.end(), std::greater<double>{});
    }
    // True when the heap would take an entry of utility u.
    bool offer(double u) {
        if (K_ == 0) return false;
        if (values_.size() < K_) {
            values_.push_back(u);
            std::push_heap(values_.begin(), values_.end(), std::greater<double>{});
            if (values_.size() == K_) threshold_ = values_.front();
            return true;
        }
        if (!(u > threshold_)) return false;
        std::pop_heap(values_.begin(), values_.end(), std::greater<double>{});
        values_.back() = u;
        std::push_heap(values_.begin(), values_.end(), std::greater<double>{});
        threshold_ = values_.front();
        return true;
    }
    double threshold() const { return threshold_; }

private:
    std::size_t K_ = 0;
    double threshold_ = 0.0;
    std::vector<double> values_;  // min-heap
};

}  // namespace dalmek
