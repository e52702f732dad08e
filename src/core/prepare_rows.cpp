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

    void precoded(int32_t j, int32_t nbj, std::size_t slot) {
        for (int64_t r = 0; r < rows_; ++r)
            at(r, slot) = prep_precoded_bin(X_.at(start_ + r, j), nbj);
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

// Collects one row's items in descriptor order; a row whose TU (the sum of
// its items' item_iu, in that order) is positive becomes its transaction and
// adds to the sums, any other row becomes the placeholder {-1}.
class RowAssembler {
public:
    RowAssembler(const std::vector<double>& item_iu, PrepRows& out) : iu_(item_iu), out_(out) {}

    void add(int32_t id) { row_.push_back(id); }

    void finish(double tu) {
        if (tu > 0.0) {
            for (int32_t id : row_) {
                out_.item_twu[id - 1] += tu;
                out_.RIU[id - 1] += iu_[id - 1];
            }
            out_.transactions.push_back(row_);
        } else {
            out_.transactions.push_back({-1});
        }
        row_.clear();
    }

private:
    const std::vector<double>& iu_;
    PrepRows& out_;
    std::vector<int32_t> row_;
};

// TU of each of `rows` rows of a row-major buffer of d item ids (0 = none):
// the row's item_iu in descriptor order, iu_of_id[0] = +0.0 standing in for
// a missing item (it leaves a sum of non-negative terms as it is). Four rows
// at a time, so that their sums overlap.
void row_utilities(const int32_t* ids, std::size_t d, int64_t rows, const double* iu_of_id,
                   double* tu) {
    int64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const int32_t* a = ids + static_cast<std::size_t>(r) * d;
        const int32_t* b = a + d;
        const int32_t* c = b + d;
        const int32_t* e = c + d;
        double ta = 0.0, tb = 0.0, tc = 0.0, te = 0.0;
        for (std::size_t slot = 0; slot < d; ++slot) {
            ta += iu_of_id[a[slot]];
            tb += iu_of_id[b[slot]];
            tc += iu_of_id[c[slot]];
            te += iu_of_id[e[slot]];
        }
        tu[r] = ta;
        tu[r + 1] = tb;
        tu[r + 2] = tc;
        tu[r + 3] = te;
    }
    for (; r < rows; ++r) {
        const int32_t* a = ids + static_cast<std::size_t>(r) * d;
        double ta = 0.0;
        for (std::size_t slot = 0; slot < d; ++slot) ta += iu_of_id[a[slot]];
        tu[r] = ta;
    }
}

// The sums, the guard of the whole output and the room for n transactions.
PrepRows start_rows(int64_t n, std::size_t d, std::size_t n_items) {
    PrepRows out;
    out.item_twu.assign(n_items, 0.0);
    out.RIU.assign(n_items, 0.0);
    ensure_native_memory_available(
        4 * checked_mul_size_t(static_cast<uint64_t>(n), d, "compact transaction output") +
            32 * static_cast<uint64_t>(n),
        "compact transaction output", 0.9);
    out.transactions.reserve(static_cast<std::size_t>(n));
    return out;
}

// Rows of the stripe at `start`, after its buffer of rows x d codes is weighed.
int64_t guarded_stripe_rows(int64_t start, int64_t n, int64_t stripe_rows, std::size_t d) {
    const int64_t rows = std::min(start + stripe_rows, n) - start;
    const uint64_t cells =
        checked_mul_size_t(static_cast<uint64_t>(rows), d, "prepare_transactions stripe_codes");
    ensure_native_memory_available(cells * 4, "prepare_transactions stripe buffer", 0.9);
    return rows;
}

// Writes the item ids (0 = none) of rows [start, start + rows) of one
// descriptor into column `slot` of a row-major buffer of d ids per row, from
// the bins the column stage kept or, for a categorical column without cached
// codes, from its texts.
class KeptBinReader {
public:
    KeptBinReader(const CategoryColumns& cats, const ColDesc& desc) : cats_(cats), desc_(desc) {
        // Every byte maps to an item, kNoRowBin and bins past the end to none.
        if (!desc.row_bins.empty())
            for (std::size_t b = 0; b < desc.bin_items.size() && b < kNoRowBin; ++b)
                byte_items_[b] = desc.bin_items[b];
    }

    void read(int64_t start, int64_t rows, int32_t* ids, std::size_t d, std::size_t slot) const {
        int32_t* out = ids + slot;
        if (!desc_.row_bins.empty()) {
            const uint8_t* bins = desc_.row_bins.data() + start;
            for (int64_t r = 0; r < rows; ++r) out[r * d] = byte_items_[bins[r]];
        } else if (!desc_.cached_codes.empty()) {
            const int32_t* codes = desc_.cached_codes.data() + start;
            for (int64_t r = 0; r < rows; ++r) out[r * d] = item_of_code(codes[r]);
        } else {
            for (int64_t r = 0; r < rows; ++r) out[r * d] = item_of_code(category_code(start + r));
        }
    }

private:
    int32_t item_of_code(int32_t c) const {
        if (c < 0 || static_cast<std::size_t>(c) >= desc_.bin_items.size()) return 0;
        return desc_.bin_items[c];
    }

    int32_t category_code(int64_t row) const {
        const int32_t j = desc_.column;
        if (!prep_has_cat_data(cats_, j) || !cats_.present[j][row]) return -1;
        const auto found = desc_.cat_index.find(cats_.texts[j][row]);
        return found == desc_.cat_index.end() ? -1 : found->second;
    }

    const CategoryColumns& cats_;
    const ColDesc& desc_;
    int32_t byte_items_[256] = {};
};

}  // namespace

PrepRows prep_code_rows(const MatrixView& X, const PrepSetup& s, const CategoryColumns& cats,
                        const PrepItems& items, int64_t stripe_rows) {
    const int64_t n = s.n;
    const std::size_t d = items.descs.size();
    PrepRows out = start_rows(n, d, items.item_iu.size());
    RowAssembler row(items.item_iu, out);
    std::vector<int32_t> codes;
    for (int64_t start = 0; start < n; start += stripe_rows) {
        const int64_t rows = guarded_stripe_rows(start, n, stripe_rows, d);
        codes.assign(static_cast<std::size_t>(rows) * d, -1);

        StripeCoder coder(X, s, cats, items.all_edges, codes, d, start, rows);
        for (std::size_t slot = 0; slot < d; ++slot) coder.code(items.descs[slot], slot);

        for (int64_t r = 0; r < rows; ++r) {
            double tu = 0.0;
            for (std::size_t slot = 0; slot < d; ++slot) {
                const ColDesc& desc = items.descs[slot];
                const int32_t c = codes[static_cast<std::size_t>(r) * d + slot];
                if (c < 0 || static_cast<std::size_t>(c) >= desc.bin_keys.size() ||
                    desc.bin_keys[c] < 0)
                    continue;
                const int32_t id = desc.bin_items[c];
                row.add(id);
                tu += items.item_iu[id - 1];
            }
            row.finish(tu);
        }
    }
    return out;
}

PrepRows prep_code_rows_from_bins(const PrepSetup& s, const CategoryColumns& cats,
                                  const PrepItems& items, int64_t stripe_rows) {
    // Rows gathered at a time: their ids stay in the per-core cache.
    constexpr int64_t kBlockRows = 2048;
    const int64_t n = s.n;
    const std::size_t d = items.descs.size();
    PrepRows out = start_rows(n, d, items.item_iu.size());
    RowAssembler row(items.item_iu, out);
    std::vector<KeptBinReader> readers;
    readers.reserve(d);
    for (const ColDesc& desc : items.descs) readers.emplace_back(cats, desc);
    std::vector<double> iu_of_id(items.item_iu.size() + 1, 0.0);
    std::copy(items.item_iu.begin(), items.item_iu.end(), iu_of_id.begin() + 1);
    std::vector<int32_t> ids;
    std::vector<double> tu(static_cast<std::size_t>(kBlockRows));
    for (int64_t start = 0; start < n; start += stripe_rows) {
        const int64_t rows = guarded_stripe_rows(start, n, stripe_rows, d);
        for (int64_t block = start; block < start + rows; block += kBlockRows) {
            const int64_t block_rows = std::min(block + kBlockRows, start + rows) - block;
            ids.resize(static_cast<std::size_t>(block_rows) * d);
            for (std::size_t slot = 0; slot < d; ++slot)
                readers[slot].read(block, block_rows, ids.data(), d, slot);
            row_utilities(ids.data(), d, block_rows, iu_of_id.data(), tu.data());
            for (int64_t r = 0; r < block_rows; ++r) {
                const int32_t* row_ids = ids.data() + static_cast<std::size_t>(r) * d;
                for (std::size_t slot = 0; slot < d; ++slot)
                    if (row_ids[slot] > 0) row.add(row_ids[slot]);
                row.finish(tu[r]);
            }
        }
    }
    return out;
}

}  // namespace dalmek
