// Internals of the augmented-pair cache: the key texts, and one result map
// driven with chosen keys and bytes so that digest collisions and re-entrant
// releases can be staged.
#include <string>
#include <algorithm>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "pairs/bind_pair_cache.h"
#include "pairs/cache_keys.h"
#include "testing_bindings.h"

using dalmek::pairs::ResultCache;

namespace {

// The bytes as a 1-D uint8 array.
py::array array_of(const py::bytes& b) {
    char* data = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
    py::array_t<uint8_t> out(size);
    std::copy(data, data + size, out.mutable_data());
    return out;
}

py::bytes bytes_of(const py::array& a) {
    return py::bytes(static_cast<const char*>(a.data()), static_cast<size_t>(a.nbytes()));
}

}  // namespace

void bind_testing_pair_cache(py::module_& m) {
    m.def("pair_array_digest_key",
          [](const py::array& a) { return py::bytes(dalmek::pairs::array_digest_key(a)); });
    m.def("pair_join_col_key", [](const std::vector<std::string>& names) {
        return py::bytes(dalmek::pairs::join_col_key(names));
    });
    py::class_<ResultCache>(m, "PairResultCache")
        .def(py::init<>())
        .def("call",
             [](ResultCache& cache, const std::string& key, const py::bytes& x, const py::bytes& y,
                const py::function& compute) {
                 // compute gets the bytes of the copies the entry keeps.
                 return cache.lookup_or_compute(
                     key, array_of(x), array_of(y),
                     [&](const py::array& x_copy, const py::array& y_copy) {
                         return compute(bytes_of(x_copy), bytes_of(y_copy));
                     });
             })
        .def("clear", [](ResultCache& cache) { ResultCache::Entries released = cache.take_all(); })
        .def("stats", [](const ResultCache& cache) {
            const ResultCache::Counters& c = cache.counters();
            return py::make_tuple(c.requests, c.hits, c.misses, cache.entry_count());
        });
}
