// Caller-owned cache of the two expensive augmented-pair selection steps, for
// one dataset or fold, and its Python class. Keys are exact texts of the
// converted inputs; all state is touched only while the interpreter lock is
// held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pairs/pair_bind_helpers.h"

namespace dalmek::pairs {

namespace py = pybind11;

// "null", or the array's buffer_digest_key.
std::string array_digest_key(const py::array& array);

// One key-to-result map with its request, hit and miss counters. A miss
// computes from copies of the inputs taken when the key was made, and the
// entry keeps those copies: a hit needs the caller's bytes to equal them, so
// a digest collision is told apart and counted as a miss, and whatever
// another thread writes into the caller's arrays meanwhile, a stored result
// is always that of the bytes it is stored with.
class ResultCache {
public:
    struct Counters {
        int64_t requests = 0;
        int64_t hits = 0;
        int64_t misses = 0;
    };
    struct Entry {
        py::object result;
        py::array x;
        py::array y;
        bool holds(const py::array& X, const py::array& Y) const;
    };
    using Entries = std::map<std::string, Entry>;

    ResultCache() = default;
    ResultCache(const ResultCache&) = delete;
    ResultCache& operator=(const ResultCache&) = delete;
    ~ResultCache() { Entries released = take_all(); }

    // The stored object on a hit; otherwise compute(x copy, y copy), which
    // may release the interpreter lock, is stored under key and returned.
    // Only the key and local references are kept across compute(): another
    // thread may clear or fill the map meanwhile.
    template <typename Compute>
    py::object lookup_or_compute(const std::string& key, const py::array& X, const py::array& y,
                                 Compute&& compute) {
        ++counters_.requests;
        if (auto found = entries_.find(key);
            found != entries_.end() && found->second.holds(X, y)) {
            ++counters_.hits;
            return found->second.result;
        }
        ++counters_.misses;
        Entry entry{py::object(), copy_of_inputs(X), copy_of_inputs(y)};
        entry.result = compute(entry.x, entry.y);
        py::object result = entry.result;
        store(key, std::move(entry));
        return result;
    }

    // Empties the map and zeroes the counters, handing the old entries to the
    // caller: releasing a stored object can run Python code that re-enters
    // the cache, so it must happen once the cache is consistent again.
    [[nodiscard]] Entries take_all();

    const Counters& counters() const { return counters_; }
    int64_t entry_count() const { return static_cast<int64_t>(entries_.size()); }

private:
    // A C-contiguous copy of the same dtype and shape, weighed first.
    static py::array copy_of_inputs(const py::array& a);
    void store(const std::string& key, Entry entry);

    Entries entries_;
    Counters counters_;
};

class AugmentedPairCache {
public:
    // The stored result object itself on a hit (the list of the selection,
    // the (candidates, total_candidate_count) tuple of the bounded scoring).
    py::list select_interaction_information_features_cached(
        const FloatMatrix& X, const PairLabels& y, const std::vector<std::string>& col_names,
        int64_t aug_feature_size, const py::object& ii_partner_size);
    py::tuple score_pair_candidates_cached(const FloatMatrix& X, const PairLabels& y,
                                           const std::vector<std::string>& col_names,
                                           int64_t top_k);
    void clear();
    py::dict stats() const;

private:
    ResultCache select_cache_;
    ResultCache score_cache_;
};

}  // namespace dalmek::pairs

// Registers the class AugmentedPairCache on the module.
void bind_pair_cache(pybind11::module_& m);
