/*
 * Implements the result caches behind the Python class AugmentedPairCache. Each cached method
 * checks the array dimensions and labels, then builds a text key from the method name, shapes,
 * byte digests of X and y, its scalar options and the column names. It hands that key to
 * ResultCache::lookup_or_compute inside translate_memory_errors, so a failed copy or computation
 * reaches Python as MemoryError. On a miss the computation runs on private copies of X and y whose
 * bytes stay with the result, and a later hit must match them byte for byte. clear and the
 * destructor detach the maps first and release the old entries afterwards.
 */
#include "pairs/bind_pair_cache.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/memory_guard.h"
#include "module/initialised_caster.h"
#include "module/native_call.h"
#include "module/pickling.h"
#include "pairs/cache_keys.h"

namespace dalmek::pairs {

namespace {

// The buffer's bytes: the product of its dimensions (a dimension below 1
// counting as 0) times the item size. The buffer exists, so this fits.
std::string_view array_bytes(const py::array& array) {
    // An array without a buffer yields an empty view, the same as a zero-size array.
    if (array.data() == nullptr) return {};
    uint64_t size = static_cast<uint64_t>(array.itemsize());
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
        size *= array.shape(d) > 0 ? static_cast<uint64_t>(array.shape(d)) : 0;
    return {static_cast<const char*>(array.data()), static_cast<std::size_t>(size)};
}

// The checks of a cached call before its lookup. A refused label is refused
// here: its cast would give the key of other labels.
void check_dimensions(const py::array& X, const PairLabels& y) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.values.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    throw_label_refusal(y);
}

// The part both keys share: shapes and digests of the converted inputs.
std::string input_key(const char* method, const py::array& X, const py::array& y) {
    // y enters through its own digest, so the same X with other labels makes a different key.
    return std::string(method) + "|n=" + std::to_string(X.shape(0)) +
           "|p=" + std::to_string(X.shape(1)) + "|ysize=" + std::to_string(y.shape(0)) +
           "|xbytes=" + array_digest_key(X) + "|ybytes=" + array_digest_key(y);
}

// A copy made by copy_of_inputs from an array of type Converted is one too.
template <typename Converted>
Converted as_converted(const py::array& copy) {
    // Borrowing only adds a reference to the copy, so the computation reads exactly the bytes the
    // entry stores.
    return py::reinterpret_borrow<Converted>(copy);
}

// Wraps the copy as labels without another cast; check_dimensions already ran the label checks on
// the caller's labels.
PairLabels as_labels(const py::array& copy) {
    PairLabels labels;
    labels.values = copy;
    return labels;
}

}  // namespace

std::string array_digest_key(const py::array& array) {
    // No buffer gives the fixed text "null" instead of a digest.
    if (array.data() == nullptr) return "null";
    const std::string_view bytes = array_bytes(array);
    return buffer_digest_key(array.ndim(), array.itemsize(),
                             std::vector<int64_t>(array.shape(), array.shape() + array.ndim()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool ResultCache::Entry::holds(const py::array& X, const py::array& Y) const {
    // string_view equality compares the lengths and then every byte, so equal digests alone never
    // produce a hit.
    return array_bytes(x) == array_bytes(X) && array_bytes(y) == array_bytes(Y);
}

py::array ResultCache::copy_of_inputs(const py::array& a) {
    const std::string_view bytes = array_bytes(a);
    // Weighed before the array is allocated, so an oversized input fails here as a native memory
    // error.
    ensure_native_memory_available(bytes.size(), "augmented pair cache input copy", 0.9);
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array copy(a.dtype(), shape);
    // memcpy with a null pointer is undefined even for zero bytes, so empty inputs skip it.
    if (!bytes.empty()) std::memcpy(copy.mutable_data(), bytes.data(), bytes.size());
    return copy;
}

ResultCache::Entries ResultCache::take_all() {
    Entries taken;
    // After the swap, entries_ is empty before any old entry is freed; the taken map is destroyed
    // in the caller.
    taken.swap(entries_);
    // Counters reset together with the entries, so stats after a clear start from zero.
    counters_ = Counters{};
    return taken;
}

void ResultCache::store(const std::string& key, Entry entry) {
    // try_emplace default-constructs an Entry only for a new key; for an existing key the slot is
    // reused and overwritten through the exchange.
    auto slot = entries_.try_emplace(key).first;
    // The object stored under key meanwhile (a concurrent miss, a digest
    // collision) is released on return, when nothing refers into the map.
    Entry replaced = std::exchange(slot->second, std::move(entry));
}

py::list AugmentedPairCache::select_interaction_information_features_cached(
    const FloatMatrix& X, const PairLabels& y, const std::vector<std::string>& col_names,
    int64_t aug_feature_size, const py::object& ii_partner_size) {
    check_dimensions(X, y);
    // Converted once: the key and the computation see the same pool size.
    const std::optional<int64_t> partner = ii_partner_size_value(ii_partner_size);
    // An absent pool size writes "none", so None and every number give different keys.
    const std::string key = input_key("select", X, y.values) +
                            "|aug=" + std::to_string(aug_feature_size) +
                            "|partner=" + (partner ? std::to_string(*partner) : "none") +
                            "|cols=" + join_col_key(col_names);
    // Wrapping the whole lookup also covers copy_of_inputs, whose refusal becomes MemoryError.
    py::object result = translate_memory_errors([&] {
        return select_cache_.lookup_or_compute(
            key, X, y.values, [&](const py::array& x_copy, const py::array& y_copy) {
                return select_interaction_information_features_py(
                    as_converted<FloatMatrix>(x_copy), as_labels(y_copy),
                    col_names, aug_feature_size, partner);
            });
    });
    // release hands over the reference without changing its count; no type check is made, and the
    // cache keeps its own reference to the same object.
    return py::reinterpret_steal<py::list>(result.release());
}

py::tuple AugmentedPairCache::score_pair_candidates_cached(
    const FloatMatrix& X, const PairLabels& y, const std::vector<std::string>& col_names,
    int64_t top_k) {
    check_dimensions(X, y);
    // top_k is part of the key, so the same data scored at top 5 and at -1 are separate entries.
    const std::string key = input_key("score", X, y.values) + "|top=" + std::to_string(top_k) +
                            "|cols=" + join_col_key(col_names);
    py::object result = translate_memory_errors([&] {
        return score_cache_.lookup_or_compute(
            key, X, y.values, [&](const py::array& x_copy, const py::array& y_copy) {
                return score_pair_candidates_bounded_py(as_converted<FloatMatrix>(x_copy),
                                                        as_labels(y_copy),
                                                        col_names, top_k);
            });
    });
    return py::reinterpret_steal<py::tuple>(result.release());
}

void AugmentedPairCache::clear() {
    // Both maps are empty before either's old entries are released.
    ResultCache::Entries select_old = select_cache_.take_all();
    // Both maps are emptied before either local dies; the locals are then destroyed in reverse
    // order, score_old before select_old.
    ResultCache::Entries score_old = score_cache_.take_all();
}

py::dict AugmentedPairCache::stats() const {
    py::dict d;
    const auto add = [&d](const char* prefix, const ResultCache& cache) {
        const std::string p(prefix);
        // Counters are read when stats runs; the entry count comes from the map's current size.
        d[(p + "_requests").c_str()] = cache.counters().requests;
        d[(p + "_hits").c_str()] = cache.counters().hits;
        d[(p + "_misses").c_str()] = cache.counters().misses;
        d[(p + "_entries").c_str()] = cache.entry_count();
    };
    add("select", select_cache_);
    add("score", score_cache_);
    return d;
}

}  // namespace dalmek::pairs

void bind_pair_cache(py::module_& m) {
    using Cache = dalmek::pairs::AugmentedPairCache;
    // With a unique_ptr holder the C++ object is destroyed together with its Python object, which
    // runs ~ResultCache for both maps.
    py::class_<Cache, std::unique_ptr<Cache>> cls(m, "AugmentedPairCache");
    cls.def(py::init<>())
        .def("select_interaction_information_features",
             &Cache::select_interaction_information_features_cached,
             "Dataset/fold-scoped native cache for interaction-information source selection.",
             py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"),
             py::arg("ii_partner_size") = py::none())
        .def("score_pair_candidates", &Cache::score_pair_candidates_cached,
             "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.",
             py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("top_k") = -1)
        .def("clear", &Cache::clear)
        .def("stats", &Cache::stats);
    // Both reduce methods raise TypeError, so pickle and copy.copy of a cache fail at every
    // protocol.
    refuse_pickling(cls);
}
