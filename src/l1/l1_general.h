// The general fused L = 1 path: every column kind is prepared into scored
// items, one scan over the rows gathers each item's counts and rows, and the
// top-K items that pass the information-gain gate become one-item patterns
// with their training matrix in COO form. Columns are prepared and scanned
// in parallel, one task per column; the result does not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// What every fused L = 1 path takes besides the matrix and the labels.
struct L1FusedOptions {
    std::vector<std::string> col_names;  // cut or padded to p names, as l1_column_names does
    int32_t K = 200;                     // patterns to keep, at least 1
    double G = 0.0;                      // information-gain gate: a pattern needs ig > G
    double timeout_s = 0.0;              // 0 or less: no deadline
    bool compute_original_scores = false;
};

// A path's options record (derived from L1FusedOptions) with the shared
// members as given and its own at their defaults.
template <typename Options>
Options fused_options(std::vector<std::string> col_names, int32_t K, double G, double timeout_s,
                      bool compute_original_scores) {
    Options options;
    options.col_names = std::move(col_names);
    options.K = K;
    options.G = G;
    options.timeout_s = timeout_s;
    options.compute_original_scores = compute_original_scores;
    return options;
}

// The form a fused path runs in: the default one, or the plain reference
// whose results the default form reproduces bit for bit.
enum class L1Form { Fast, Plain };

// The general path's options. Masks shorter than p count as 0 beyond their
// end. With both adaptive inputs non-null (the adaptive path), column
// adaptive_num_col_indices[a] is binned by the edges of adaptive_cols[a] and
// recorded as pre-coded.
struct L1GeneralOptions : L1FusedOptions {
    int32_t B = -1;  // bin-count request of choose_nb_cpp, -1 = automatic
    StridedView<uint8_t> is_cat;
    StridedView<uint8_t> is_int;
    std::vector<bool> is_precoded;
    CategoryColumns categories;
    const std::vector<int32_t>* adaptive_num_col_indices = nullptr;
    const std::vector<ColAdaptResult>* adaptive_cols = nullptr;
};

// The general path. Throws std::invalid_argument for bad arguments (a label
// of 2^31 - 1, category lists without one entry per row, bin keys that would
// not fit), NativeMemoryError from the memory guards, DeadlinePassed
// "dalmek_timeout: ... exceeded timeout_s" when the deadline passes,
// std::bad_alloc when memory runs out. The plain form runs on the calling
// thread, bins every column by choose_nb_cpp and kbins_cpp and codes every
// value again in the scan. Defined for T = double and T = float, in both
// forms.
template <L1Form Form = L1Form::Fast, typename T>
L1FitResult prepare_and_mine_l1_cpp(const DenseView<T>& X_num, const StridedView<int64_t>& y,
                                    L1GeneralOptions options);

}  // namespace dalmek
