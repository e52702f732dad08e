// One read of a row-major matrix into contiguous columns, a block at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/prepare_transactions.h"

namespace dalmek {

// The columns of [first, first + width) of an n x p row-major matrix of T
// that the caller reads as numbers, copied as doubles into contiguous columns
// by one pass down the rows, so each cache line of a row is fetched once per
// block rather than once per column. The column buffers are kept from load
// to load.
template <typename T>
class ColumnBlock {
public:
    static constexpr int64_t kWidth = 8;

    // wanted(j): whether column j is copied.
    template <typename Wanted>
    void load(const T* data, int64_t rows, int64_t cols, int64_t first, Wanted wanted) {
        load(data, rows, cols, first, kWidth, wanted);
    }

    // As above for a block of `width` (1 .. kWidth) columns.
    template <typename Wanted>
    void load(const T* data, int64_t rows, int64_t cols, int64_t first, int64_t width,
              Wanted wanted) {
        offsets_.clear();
        for (int64_t j = first; j < std::min(first + width, cols); ++j)
            if (wanted(j)) offsets_.push_back(j - first);
        first_ = first;
        slot_of_.assign(kWidth, -1);
        for (std::size_t k = 0; k < offsets_.size(); ++k)
            slot_of_[offsets_[k]] = static_cast<int64_t>(k);
        if (columns_.size() < offsets_.size()) columns_.resize(offsets_.size());
        double* out[kWidth];
        for (std::size_t k = 0; k < offsets_.size(); ++k) {
            columns_[k].resize(static_cast<std::size_t>(rows));
            out[k] = columns_[k].data();
        }
        const std::size_t n_copied = offsets_.size();
        if (n_copied == 0) return;
        // Rows ahead of the copy are fetched early: a few values per row are
        // too short a run for the hardware to see the stride.
        constexpr int64_t kAhead = 24;
        for (int64_t r = 0; r < rows; ++r) {
            const T* row = data + r * cols + first;
            if (r + kAhead < rows) {
                const T* ahead = row + kAhead * cols;
                __builtin_prefetch(ahead + offsets_.front());
                __builtin_prefetch(ahead + offsets_.back());
            }
            for (std::size_t k = 0; k < n_copied; ++k)
                out[k][r] = static_cast<double>(row[offsets_[k]]);
        }
    }

    // Column j of the block; empty for a column that was not copied.
    StridedView<double> column(int64_t j) const {
        const int64_t slot = slot_of_[j - first_];
        if (slot < 0) return {};
        const std::vector<double>& values = columns_[static_cast<std::size_t>(slot)];
        return {values.data(), static_cast<int64_t>(values.size()), 1};
    }

    // The copy of column j, which the caller may overwrite (until the next
    // load); j must have been copied.
    std::vector<double>& values(int64_t j) {
        return columns_[static_cast<std::size_t>(slot_of_[j - first_])];
    }

private:
    std::vector<std::vector<double>> columns_;  // per copied column, its values
    std::vector<int64_t> offsets_;  // of the copied columns within the block
    std::vector<int64_t> slot_of_;  // per offset: its copied column, -1 for none
    int64_t first_ = 0;
};

}  // namespace dalmek
