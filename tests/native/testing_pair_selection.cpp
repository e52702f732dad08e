// Internals of the interaction-information and pair-aware bin selections: the
// seeded partner pool and both layouts of the pair count tables.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "pairs/ii_selection.h"
#include "module/native_call.h"
#include "pairs/pair_counts.h"
#include "testing_bindings.h"
#include "testing_pair_layout.h"

namespace pairs = dalmek::pairs;

namespace {

using Codes = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Labels = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace

void bind_testing_pair_selection(py::module_& m) {
    m.def("pairs_partner_permutation", &pairs::ii_partner_permutation);
    // (codes, count, marginal) of column j of X, coded directly or from the
    // column sorted first.
    m.def("pairs_coded_column", [](const Matrix& X, int64_t j, int32_t bins, const Labels& y,
                                   int64_t C, bool presorted) {
        const auto x = X.unchecked<2>();
        if (x.shape(0) != y.size() || j < 0 || j >= x.shape(1))
            throw std::invalid_argument("bad column or label count");
        const int64_t n = x.shape(0), p = x.shape(1);
        const pairs::CodedColumn c =
            presorted
                ? pairs::code_sorted_column(pairs::sort_column(X.data(), n, p, j), bins, y.data(), C)
                : pairs::code_column(X.data(), n, p, j, bins, y.data(), C);
        return py::make_tuple(c.codes, c.count, c.marginal);
    });
    m.def("pairs_partner_pool", &pairs::ii_partner_pool);
    // (rows, label entropy, joint, first, second) of two code vectors.
    m.def("pairs_pair_entropies", [](const Codes& u, int64_t nu, const Codes& v, int64_t nv,
                                     const Labels& y, int64_t C, const std::string& layout) {
        if (u.size() != y.size() || v.size() != y.size())
            throw std::invalid_argument("codes and labels differ in length");
        const pairs::PairEntropies e = translate_memory_errors([&] {
            return pairs::pair_entropies(u.data(), nu, v.data(), nv, y.data(), y.size(), C, true,
                                         layout_named(layout));
        });
        return py::make_tuple(e.rows, e.label, e.joint, e.first, e.second);
    });
}
