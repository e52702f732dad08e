// One read of a row-major matrix into contiguous columns, a block at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/prepare_transactions.h"

namespace dalmek {

// The columns of [first, first + kWidth) of an n x p row-major matrix of T
// that the caller reads as numbers, copied as doubles into contiguous columns
// by one pass down the rows, so each cache line of a row is fetched once per
// block rather than once per column.
template <typename T>
class ColumnBlock {
public:
    static constexpr int64_t kWidth = 8;

    // wanted(j): whether column j is copied.
    template <typename Wanted>
    void load(const T* data, int64_t rows, int64_t cols, int64_t first, Wanted wanted) {
        offsets_.clear();
        for (int64_t j = first; j < std::min(first + kWidth, cols); ++j)
            if (wanted(j)) offsets_.push_back(j - first);
        first_ = first;
        data_.resize(static_cast<std::size_t>(rows) * offsets_.size());
        slot_of_.assign(kWidth, -1);
        for (std::size_t k = 0; k < offsets_.size(); ++k)
            slot_of_[offsets_[k]] = static_cast<int64_t>(k);
        rows_ = rows;
        const std::size_t width = offsets_.size();
        if (width == 0) return;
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
            double* out = data_.data() + r;
            for (std::size_t k = 0; k < width; ++k)
                out[static_cast<int64_t>(k) * rows] = static_cast<double>(row[offsets_[k]]);
        }
    }

    // Column j of the block; empty for a column that was not copied.
    StridedView<double> column(int64_t j) const {
        const int64_t slot = slot_of_[j - first_];
        if (slot < 0) return {};
        return {data_.data() + slot * rows_, rows_, 1};
    }

private:
    std::vector<double> data_;
    std::vector<int64_t> offsets_;  // of the copied columns within the block
    std::vector<int64_t> slot_of_;  // per offset: its copied column, -1 for none
    int64_t first_ = 0;
    int64_t rows_ = 0;
};

}  // namespace dalmek
