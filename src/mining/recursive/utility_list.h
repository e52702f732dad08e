// Utility lists of the recursive miner and the information gain of the rows
// they cover (natural-log entropies, in nats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dalmek {

// One list per itemset: its rows ascending with the itemset's utility and
// the remaining utility in each (parallel arrays), and their sums.
struct UL {
    int32_t item = 0;   // last item of the itemset
    double iutil = 0.0;
    double rutil = 0.0;
    double ig = 0.0;    // the gain the search gives it
    std::vector<int32_t> tids;  // row indices, ascending
    std::vector<double> iu;     // the itemset's utility in the row
    std::vector<double> ru;     // utility of the row's candidates ranked after the last item

    UL() = default;
    explicit UL(int32_t item_id) : item(item_id) {}

    // Takes over ready parallel arrays and recomputes both sums in array order.
    void seal_from_arrays(std::vector<int32_t> row_tids, std::vector<double> row_iu,
                          std::vector<double> row_ru);
};

// One thread's store of the row vectors of lists it has dropped, handed to
// the lists it writes next: a deep search makes millions of small lists,
// each of three vectors. Only vectors of at most kMaxEntries entries are
// kept, kMaxBytes of them in all; larger ones are freed as before.
class ListPool {
public:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

    // Sizes the (empty) rows of `list` to `size` entries, of unspecified
    // values, in recycled vectors where the store has them.
    void size_rows(UL& list, std::size_t size);
    // Takes over the vectors of `list`, which is left without rows.
    void recycle(UL& list);

private:
    template <typename T>
    void take(std::vector<std::vector<T>>& store, std::vector<T>& v);
    template <typename T>
    void give(std::vector<std::vector<T>>& store, std::vector<T>& v);

    std::vector<std::vector<int32_t>> tids_;
    std::vector<std::vector<double>> values_;
    std::size_t bytes_ = 0;  // the capacity held, in bytes
};

template <typename T>
inline void ListPool::take(std::vector<std::vector<T>>& store, std::vector<T>& v) {
    if (store.empty() || v.capacity() > 0) return;
    v = std::move(store.back());
    store.pop_back();
    bytes_ -= v.capacity() * sizeof(T);
}

template <typename T>
inline void ListPool::give(std::vector<std::vector<T>>& store, std::vector<T>& v) {
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (v.capacity() > 0 && v.capacity() <= kMaxEntries && bytes_ + bytes <= kMaxBytes) {
        v.clear();
        store.push_back(std::move(v));
        bytes_ += bytes;
    }
    std::vector<T>().swap(v);
}

inline void ListPool::size_rows(UL& list, std::size_t size) {
    take(tids_, list.tids);
    take(values_, list.iu);
    take(values_, list.ru);
    list.tids.resize(size);
    list.iu.resize(size);
    list.ru.resize(size);
}

inline void ListPool::recycle(UL& list) {
    give(tids_, list.tids);
    give(values_, list.iu);
    give(values_, list.ru);
}

// Class counts of a reference row set with its row total and entropy, so that
// many children measured against one parent count the parent only once.
struct ReferenceCounts {
    std::vector<int32_t> counts;
    // Where the rows are few beside the classes: the classes they count,
    // ascending, so that a pass over the classes in order can visit only
    // these. Empty otherwise.
    std::vector<int32_t> present;
    int64_t n = 0;
    double entropy = 0.0;
};

// Counts the labels of every row of y (tids == nullptr) or of the given rows;
// labels outside [0, n_cls) and rows past the end of y count in n only.
// `zeroed`, n_cls zeros from a finished reference (release_counts), may
// be used for the counts.
ReferenceCounts reference_counts(const std::vector<int32_t>* tids,
                                 const std::vector<int32_t>& y, int32_t n_cls,
                                 std::vector<int32_t> zeroed = {});

// The counts of a reference whose classes are listed (present), zeroed
// again at those classes only; empty where they are not listed.
std::vector<int32_t> release_counts(ReferenceCounts& ref);

// The gain of `tids` against `ref`: 0 when either is empty, NaN when
// `tids` covers the whole reference set.
// `scratch` is reused between calls to avoid an allocation per child.
double information_gain_against(const ReferenceCounts& ref, const std::vector<int32_t>& tids,
                                const std::vector<int32_t>& y, std::vector<int32_t>& scratch);

// The same gain from the child's class counts (ref.counts.size() of them,
// rows without a valid label counted in n_child only) instead of its rows.
double information_gain_from_counts(const ReferenceCounts& ref, const int32_t* counts,
                                    int64_t n_child, std::vector<int32_t>& scratch);

// The same gain from class-count vectors: 0 when n_parent < n_child or
// either total is below 1, NaN when n_child == n_parent.
double information_gain_from_child_parent_counts(const std::vector<int32_t>& child_counts,
                                                 int64_t n_child,
                                                 const std::vector<int32_t>& parent_counts,
                                                 int64_t n_parent);

}  // namespace dalmek
