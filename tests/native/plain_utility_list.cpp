/*
 * Keeps each list in two forms: add appends entries row by row and grows the sums, seal copies
 * those entries once into the parallel tids/iu/ru arrays, and seal_from_arrays fills the arrays
 * first and rebuilds the entries from them. compute_ig reads only the arrays, so it must follow
 * sealing.
 */
#include "plain_utility_list.h"

#include <cstddef>
#include <utility>

namespace dalmek::plain {

void PlainUL::add(int32_t tid, double row_iu, double row_ru) {
    iutil += row_iu;
    rutil += row_ru;
    elems.push_back(El{tid, row_iu, row_ru});
}

void PlainUL::seal() {
    // Repeat calls do nothing, so rows added after the first seal never reach the arrays.
    if (sealed) return;
    const std::size_t n = elems.size();
    tids.resize(n);
    iu.resize(n);
    ru.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        tids[i] = elems[i].tid;
        iu[i] = elems[i].iu;
        ru[i] = elems[i].ru;
    }
    sealed = true;
}

void PlainUL::seal_from_arrays(std::vector<int32_t> row_tids, std::vector<double> row_iu,
                               std::vector<double> row_ru) {
    UL::seal_from_arrays(std::move(row_tids), std::move(row_iu), std::move(row_ru));
    elems.clear();
    elems.reserve(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i) elems.push_back(El{tids[i], iu[i], ru[i]});
    sealed = true;
}

void PlainUL::compute_ig(const PlainUL* parent, const std::vector<int32_t>& y, int32_t n_cls) {
    ig = 0.0;
    // An empty list, or an empty parent, keeps ig at 0 without computing the reference counts.
    if (tids.empty()) return;
    if (parent != nullptr && parent->tids.empty()) return;
    const ReferenceCounts ref =
        reference_counts(parent != nullptr ? &parent->tids : nullptr, y, n_cls);
    std::vector<int32_t> scratch;
    ig = information_gain_against(ref, tids, y, scratch);
}

}  // namespace dalmek::plain
