// Row coding: every row is coded against the column descriptors, stripe by
// stripe so the code buffer stays bounded, and its items become its
// transaction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/binning.h"
#include "core/memory_guard.h"
#include "core/prepare_internal.h"

namespace dalmek {

namespace {

// Writes the codes of rows [start, start + rows) of one descriptor into
// column `slot` of the row-major stripe buffer (d codes per row); -1 = no bin.
class StripeCoder {
public:
    StripeCoder(const MatrixView& X, const PrepSetup& s, const CategoryColumns& cats,
                const std::vector<std::vector<double>>& all_edges, std::vector<int32_t>& codes,
                std::size_t d, int64_t start, int64_t rows)
        : X_(X), s_(s), cats_(cats), all_edges_(all_edges), codes_(codes), d_(d), start_(start),
          rows_(rows) {}

    void code(const ColDesc& desc, std::size_t slot) {
        const auto nbj = static_cast<int32_t>(desc.bin_keys.size());
        switch (s_.kinds[desc.column]) {
            case PrepColumnKind::Categorical: categorical(desc, slot); break;
            case PrepColumnKind::Precoded: precoded(desc.column, nbj, slot); break;
            case PrepColumnKind::Integer: binned(desc.column, nbj, false, slot); break;
            case PrepColumnKind::Numeric: binned(desc.column, nbj, true, slot); break;
        }
    }

private:
    int32_t& at(int64_t r, std::size_t slot) { return codes_[static_cast<std::size_t>(r) * d_ + slot]; }

    void categorical(const ColDesc& desc, std::size_t slot) {
        const int32_t j = desc.column;
        if (!desc.cached_codes.empty()) {
            for (int64_t r = 0; r < rows_; ++r) at(r, slot) = desc.cached_codes[start_ + r];
            return;
        }
        if (!prep_has_cat_data(cats_, j)) return;
        const auto& texts = cats_.texts[j];
        const auto& present = cats_.present[j];
        for (int64_t r = 0; r < rows_; ++r) {
            const int64_t row = start_ + r;
            if (!present[row]) continue;
            const auto found = desc.cat_index.find(texts[row]);
            if (found != desc.cat_index.end()) at(r, slot) = found->second;
        }
    }

    // trunc(v) clamped to 0 .. nbj - 1 (clamped before the cast); non-finite = no bin.
    void precoded(int32_t j, int32_t nbj, std::size_t slot) {
        const double top = static_cast<double>(nbj - 1);
        for (int64_t r = 0; r < rows_; ++r) {
            const double v = X_.at(start_ + r, j);
            if (!std::isfinite(v)) continue;
            at(r, slot) = static_cast<int32_t>(std::clamp(std::trunc(v), 0.0, top));
        }
    }

    // Bin code against the column's edges, clamped to 0 .. nbj - 1; a
    // non-finite value (or scaled value) gets no bin, as it shaped no edge.
    void binned(int32_t j, int32_t nbj, bool scaled, std::size_t slot) {
        const auto& edges = all_edges_[j];
        for (int64_t r = 0; r < rows_; ++r) {
            const double x = X_.at(start_ + r, j);
            const double v = scaled ? prep_scaled(x, s_.col_min[j], s_.col_range[j]) : x;
            if (!std::isfinite(v)) continue;
            at(r, slot) = std::clamp(bin_code(edges, v), 0, nbj - 1);
        }
    }

    const MatrixView& X_;
    const PrepSetup& s_;
    const CategoryColumns& cats_;
    const std::vector<std::vector<double>>& all_edges_;
    std::vector<int32_t>& codes_;
    std::size_t d_;
    int64_t start_;
    int64_t rows_;
};

}  // namespace

PrepRows prep_code_rows(const MatrixView& X, const PrepSetup& s, const CategoryColumns& cats,
                        const PrepItems& items, int64_t stripe_rows) {
    const int64_t n = s.n;
    const std::size_t d = items.descs.size();
    const std::size_t n_items = items.item_iu.size();

    PrepRows out;
    out.item_twu.assign(n_items, 0.0);
    out.RIU.assign(n_items, 0.0);
    ensure_native_memory_available(
        4 * checked_mul_size_t(static_cast<uint64_t>(n), d, "compact transaction output") +
            32 * static_cast<uint64_t>(n),
        "compact transaction output", 0.9);
    out.transactions.reserve(static_cast<std::size_t>(n));

    std::vector<int32_t> codes;
    std::vector<int32_t> row_items;
    for (int64_t start = 0; start < n; start += stripe_rows) {
        const int64_t rows = std::min(start + stripe_rows, n) - start;
        const uint64_t cells = checked_mul_size_t(static_cast<uint64_t>(rows), d,
                                                  "prepare_transactions stripe_codes");
        ensure_native_memory_available(cells * 4, "prepare_transactions stripe buffer", 0.9);
        codes.assign(cells, -1);

        StripeCoder coder(X, s, cats, items.all_edges, codes, d, start, rows);
        for (std::size_t slot = 0; slot < d; ++slot) coder.code(items.descs[slot], slot);

        for (int64_t r = 0; r < rows; ++r) {
            row_items.clear();
            double tu = 0.0;
            for (std::size_t slot = 0; slot < d; ++slot) {
                const ColDesc& desc = items.descs[slot];
                const int32_t c = codes[static_cast<std::size_t>(r) * d + slot];
                if (c < 0 || static_cast<std::size_t>(c) >= desc.bin_keys.size() ||
                    desc.bin_keys[c] < 0)
                    continue;
                const int32_t id = desc.bin_items[c];
                row_items.push_back(id);
                tu += items.item_iu[id - 1];
            }
            if (tu > 0.0) {
                for (int32_t id : row_items) {
                    out.item_twu[id - 1] += tu;
                    out.RIU[id - 1] += items.item_iu[id - 1];
                }
                out.transactions.push_back(row_items);
            } else {
                out.transactions.push_back({-1});
            }
        }
    }
    return out;
}

}  // namespace dalmek
