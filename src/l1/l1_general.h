// The general fused L = 1 path: every column kind is prepared into scored
// items, one scan over the rows gathers each item's counts and rows, and the
// top-K items that pass the information-gain gate become one-item patterns
// with their training matrix in COO form. Columns are prepared and scanned
// in parallel, one task per column; the result does not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "l1/l1_results.h"

namespace dalmek {

// A read-only n x p row-major matrix of float or double; every element is
// widened to double when read.
template <typename T>
struct DenseView {
    const T* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    double at(int64_t r, int64_t c) const { return static_cast<double>(data[r * cols + c]); }
};

// The general path. Throws std::invalid_argument for bad arguments (a label
// of 2^31 - 1, category lists without one entry per row, bin keys that would
// not fit), NativeMemoryError from the memory guards, DeadlinePassed
// "dalmek_timeout: ... exceeded timeout_s" when the deadline passes,
// std::bad_alloc when memory runs out. Masks shorter than p count as 0 beyond
// their end. With both adaptive inputs non-null, column
// adaptive_num_col_indices[a] is binned by the edges of adaptive_cols[a] and
// recorded as pre-coded. `plain` takes the reference path (on the calling
// thread, every column binned by choose_nb_cpp and kbins_cpp, every value
// coded again in the scan), whose results the default path reproduces bit
// for bit.
template <typename T>
L1FitResult prepare_and_mine_l1_cpp_impl(
    const DenseView<T>& X_num, const StridedView<int64_t>& y, int32_t B,
    std::vector<std::string> col_names, const StridedView<uint8_t>& is_cat,
    const StridedView<uint8_t>& is_int, std::vector<bool> is_precoded, CategoryColumns categories,
    int32_t K, double G, double timeout_s, bool compute_original_scores,
    const std::vector<int32_t>* adaptive_num_col_indices,
    const std::vector<ColAdaptResult>* adaptive_cols, bool plain = false);

extern template L1FitResult prepare_and_mine_l1_cpp_impl<double>(
    const DenseView<double>&, const StridedView<int64_t>&, int32_t, std::vector<std::string>,
    const StridedView<uint8_t>&, const StridedView<uint8_t>&, std::vector<bool>, CategoryColumns,
    int32_t, double, double, bool, const std::vector<int32_t>*,
    const std::vector<ColAdaptResult>*, bool);
extern template L1FitResult prepare_and_mine_l1_cpp_impl<float>(
    const DenseView<float>&, const StridedView<int64_t>&, int32_t, std::vector<std::string>,
    const StridedView<uint8_t>&, const StridedView<uint8_t>&, std::vector<bool>, CategoryColumns,
    int32_t, double, double, bool, const std::vector<int32_t>*,
    const std::vector<ColAdaptResult>*, bool);

// The entries without adaptive columns, one per element type.
L1FitResult prepare_and_mine_l1_cpp(const DenseView<double>& X_num, const StridedView<int64_t>& y,
                                    int32_t B, std::vector<std::string> col_names,
                                    const StridedView<uint8_t>& is_cat,
                                    const StridedView<uint8_t>& is_int,
                                    std::vector<bool> is_precoded, CategoryColumns categories,
                                    int32_t K, double G, double timeout_s,
                                    bool compute_original_scores);
L1FitResult prepare_and_mine_l1_cpp(const DenseView<float>& X_num, const StridedView<int64_t>& y,
                                    int32_t B, std::vector<std::string> col_names,
                                    const StridedView<uint8_t>& is_cat,
                                    const StridedView<uint8_t>& is_int,
                                    std::vector<bool> is_precoded, CategoryColumns categories,
                                    int32_t K, double G, double timeout_s,
                                    bool compute_original_scores);

}  // namespace dalmek
