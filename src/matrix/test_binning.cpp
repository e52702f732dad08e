#include "matrix/test_binning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/binning.h"
#include "core/memory_guard.h"

namespace dalmek {
namespace {

using CategoryIndex = std::unordered_map<std::string, int32_t>;

// Every per-column member that binning reads must cover the columns of X_raw;
// a record built from transactions has none of them.
std::size_t columns_with_artefacts(const TransactionDataCpp& td) {
    std::size_t k = std::min({td.is_cat_v.size(), td.is_int_v.size(), td.nb_col.size(),
                              td.all_edges.size(), td.col_min.size(), td.col_range.size(),
                              td.cat_categories.size()});
    if (!td.is_precoded_v.empty()) k = std::min(k, td.is_precoded_v.size());
    return k;
}

// Clamps a 1-based bin to [1, nb]; a column without bins reads bin 1.
int32_t clamp_bin(double v, int32_t nb) {
    if (nb < 1 || v < 1.0) return 1;
    return v > nb ? nb : static_cast<int32_t>(v);
}

// Pre-coded cell: bin = trunc(x) + 1, clamped in double before the cast so
// codes beyond int32 land on the last bin instead of overflowing.
int32_t precoded_bin(double x, int32_t nb) { return clamp_bin(std::trunc(x) + 1.0, nb); }

// Binned cell: bin = 1 + the number of interior edges not above x (the shared
// bin-code rule); fewer than two edges leave no interior edge, so bin 1.
int32_t numeric_bin(double x, const std::vector<double>& edges, int32_t nb) {
    const int32_t code = edges.size() < 2 ? 0 : bin_code(edges, x);
    return clamp_bin(1.0 + code, nb);
}

}  // namespace

void check_test_shape(int64_t rows, int64_t cols, const TransactionDataCpp& td) {
    const std::size_t covered = columns_with_artefacts(td);
    if (static_cast<uint64_t>(cols) > covered)
        throw std::invalid_argument("X_raw has " + std::to_string(cols) +
                                    " columns but td has binning artefacts for " +
                                    std::to_string(covered) + " columns");
    if (rows > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("X_raw has " + std::to_string(rows) +
                                    " rows, more than int32 row indices address");
}

FlatRows bin_test_rows(const MatrixView& X_raw, const TransactionDataCpp& td,
                       const std::vector<std::vector<std::string>>& cat_raw_strs,
                       const std::vector<std::vector<uint8_t>>& cat_present) {
    check_test_shape(X_raw.rows, X_raw.cols, td);
    const int64_t n = X_raw.rows;
    const int64_t p = X_raw.cols;

    std::vector<CategoryIndex> categories(static_cast<std::size_t>(p));
    for (int64_t i = 0; i < p; ++i) {
        if (!td.is_cat_v[i]) continue;
        const auto& known = td.cat_categories[i];
        for (std::size_t c = 0; c < known.size(); ++c)
            categories[i][known[c]] = static_cast<int32_t>(c);
    }
    const bool have_categories = cat_raw_strs.size() == static_cast<std::size_t>(p) &&
                                 cat_present.size() == static_cast<std::size_t>(p);

    const uint64_t un = static_cast<uint64_t>(n);
    ensure_native_memory_available(32 * un + 4 * un * std::max<uint64_t>(p, 1),
                                   "build_test_matrix temporary transactions", 0.9);

    FlatRows rows;
    rows.offsets.reserve(static_cast<std::size_t>(n) + 1);
    rows.items.reserve(static_cast<std::size_t>(checked_mul_size_t(
        un, static_cast<uint64_t>(p), "build_test_matrix temporary transactions")));
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t i = 0; i < p; ++i) {
            int32_t bin = 0;
            if (td.is_cat_v[i]) {
                if (!have_categories) continue;
                const auto& texts = cat_raw_strs[i];
                const auto& present = cat_present[i];
                if (static_cast<std::size_t>(r) >= texts.size() ||
                    static_cast<std::size_t>(r) >= present.size() || !present[r])
                    continue;
                const auto found = categories[i].find(texts[r]);
                if (found == categories[i].end()) continue;
                bin = found->second + 1;
            } else {
                const double x = X_raw.at(r, i);
                if (!std::isfinite(x)) continue;
                if (!td.is_precoded_v.empty() && td.is_precoded_v[i]) {
                    bin = precoded_bin(x, td.nb_col[i]);
                } else {
                    const double v = td.is_int_v[i] ? x : (x - td.col_min[i]) / td.col_range[i];
                    bin = numeric_bin(v, td.all_edges[i], td.nb_col[i]);
                }
            }
            const int32_t item = td.item_id_for_bin(bin, static_cast<int32_t>(i));
            if (item > 0) rows.items.push_back(item);
        }
        rows.offsets.push_back(static_cast<int64_t>(rows.items.size()));
    }
    return rows;
}

CooMatrix build_test_matrix_cpp(const MatrixView& X_raw, const TransactionDataCpp& td,
                                const std::vector<std::vector<std::string>>& cat_raw_strs,
                                const std::vector<std::vector<uint8_t>>& cat_present,
                                const std::vector<PatternEntry>& patterns) {
    return build_matrix_cpp(bin_test_rows(X_raw, td, cat_raw_strs, cat_present), patterns);
}

}  // namespace dalmek
