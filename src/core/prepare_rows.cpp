// Row coding: every row is coded against the column descriptors, stripe by
// stripe so the code buffer stays bounded, and its items become its
// transaction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <omp.h>

#include "core/binning.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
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

namespace {

// Rows gathered at a time by the coding from kept bins (fewer when the
// stripes are smaller): their ids stay in the per-core cache.
constexpr int64_t kBlockRows = 2048;

// Per-thread scratch of the coding from kept bins.
struct RowScratch {
    std::vector<int32_t> ids;      // a block's ids, d per row (0 = none)
    std::vector<int32_t> row;      // one row's items
    std::vector<double> twu, riu;  // by item id: sums of the current descriptor's items
};

// The rows of [first, first + rows) of the coding from kept bins.
struct RowBlock {
    int64_t first;
    int64_t rows;
};

RowBlock row_block(int64_t index, int64_t block_rows, int64_t n) {
    const int64_t first = index * block_rows;
    return {first, std::min(first + block_rows, n) - first};
}

// Every row, a block at a time (blocks in parallel, by at most one thread per
// scratch): its TU into tu[row] and its transaction into place.
void code_rows(const std::vector<KeptBinReader>& readers, const std::vector<double>& iu_of_id,
               int64_t n, int64_t block_rows, std::vector<RowScratch>& scratch,
               std::vector<double>& tu, std::vector<std::vector<int32_t>>& transactions) {
    const std::size_t d = readers.size();
    const auto code_block = [&](int64_t index, int thread) {
        const RowBlock block = row_block(index, block_rows, n);
        RowScratch& own = scratch[static_cast<std::size_t>(thread)];
        own.ids.resize(static_cast<std::size_t>(block.rows) * d);
        for (std::size_t slot = 0; slot < d; ++slot)
            readers[slot].read(block.first, block.rows, own.ids.data(), d, slot);
        double* block_tu = tu.data() + block.first;
        row_utilities(own.ids.data(), d, block.rows, iu_of_id.data(), block_tu);
        for (int64_t r = 0; r < block.rows; ++r) {
            std::vector<int32_t>& transaction = transactions[block.first + r];
            if (!(block_tu[r] > 0.0)) {
                transaction = {-1};
                continue;
            }
            own.row.clear();
            const int32_t* row_ids = own.ids.data() + static_cast<std::size_t>(r) * d;
            for (std::size_t slot = 0; slot < d; ++slot)
                if (row_ids[slot] > 0) own.row.push_back(row_ids[slot]);
            transaction.assign(own.row.begin(), own.row.end());
        }
    };
    parallel_for_team(static_cast<int>(scratch.size()), (n + block_rows - 1) / block_rows,
                      Schedule::Dynamic, 1, code_block);
}

// item_twu and RIU over the kept rows. Each descriptor's items are its own,
// so descriptors go in parallel (by at most one thread per scratch); each
// item's terms are added in row order, as a pass down the rows adds them,
// into sums of the task's own (the items of neighbouring columns share cache
// lines).
void add_item_sums(const std::vector<KeptBinReader>& readers, const PrepItems& items, int64_t n,
                   int64_t block_rows, std::vector<RowScratch>& scratch,
                   const std::vector<double>& tu, PrepRows& out) {
    const auto sum_descriptor = [&](int64_t slot, int thread) {
        RowScratch& own = scratch[static_cast<std::size_t>(thread)];
        const std::vector<int32_t>& bin_items = items.descs[slot].bin_items;
        own.twu.resize(items.item_iu.size() + 1);
        own.riu.resize(items.item_iu.size() + 1);
        for (int32_t id : bin_items) own.twu[id] = own.riu[id] = 0.0;
        for (int64_t index = 0; index * block_rows < n; ++index) {
            const RowBlock block = row_block(index, block_rows, n);
            own.ids.resize(static_cast<std::size_t>(block.rows));
            readers[static_cast<std::size_t>(slot)].read(block.first, block.rows, own.ids.data(),
                                                         1, 0);
            for (int64_t r = 0; r < block.rows; ++r) {
                const int32_t id = own.ids[static_cast<std::size_t>(r)];
                const double row_tu = tu[block.first + r];
                if (id <= 0 || !(row_tu > 0.0)) continue;
                own.twu[id] += row_tu;
                own.riu[id] += items.item_iu[id - 1];
            }
        }
        for (int32_t id : bin_items) {
            if (id <= 0) continue;
            out.item_twu[id - 1] = own.twu[id];
            out.RIU[id - 1] = own.riu[id];
        }
    };
    parallel_for_team(static_cast<int>(scratch.size()), static_cast<int64_t>(readers.size()),
                      Schedule::Dynamic, 1, sum_descriptor);
}

}  // namespace

// The stripes' guards come first, in stripe order; the rows are then coded in
// blocks of at most a stripe, so no code buffer exceeds a stripe's.
PrepRows prep_code_rows_from_bins(const PrepSetup& s, const CategoryColumns& cats,
                                  const PrepItems& items, int64_t stripe_rows) {
    const int64_t n = s.n;
    const std::size_t d = items.descs.size();
    PrepRows out = start_rows(n, d, items.item_iu.size());
    for (int64_t start = 0; start < n; start += stripe_rows)
        guarded_stripe_rows(start, n, stripe_rows, d);
    out.transactions.resize(static_cast<std::size_t>(n));
    std::vector<KeptBinReader> readers;
    readers.reserve(d);
    for (const ColDesc& desc : items.descs) readers.emplace_back(cats, desc);
    std::vector<double> iu_of_id(items.item_iu.size() + 1, 0.0);
    std::copy(items.item_iu.begin(), items.item_iu.end(), iu_of_id.begin() + 1);
    const int64_t block_rows = std::min(kBlockRows, stripe_rows);
    // One scratch per thread of the larger of the two loops' teams, as many
    // as the budget holds beside what the process holds.
    const int64_t tasks = std::max<int64_t>((n + block_rows - 1) / block_rows,
                                            static_cast<int64_t>(d));
    const uint64_t scratch_bytes =
        2 * sizeof(double) * (static_cast<uint64_t>(items.item_iu.size()) + 1) +
        sizeof(int32_t) * (static_cast<uint64_t>(block_rows) + 1) * d;
    std::vector<RowScratch> scratch(static_cast<std::size_t>(team_fitting_remaining_budget(
        loop_team(tasks, Schedule::Dynamic, 1, omp_get_max_threads()), 0, scratch_bytes)));
    std::vector<double> tu(static_cast<std::size_t>(n));
    code_rows(readers, iu_of_id, n, block_rows, scratch, tu, out.transactions);
    add_item_sums(readers, items, n, block_rows, scratch, tu, out);
    return out;
}

}  // namespace dalmek
