// The fixed-bin dense numeric L = 1 path: every column of a dense numeric
// matrix is MinMax-scaled (unless integer) and cut into percentile bins of one
// requested count, each bin of positive utility becomes an item, one parallel
// scan over the rows counts the items, and the top-K items that pass the
// information-gain gate become one-item patterns with their training matrix
// in row-major COO form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "l1/l1_general.h"
#include "l1/l1_results.h"

namespace dalmek {

// The fixed-bin path's options. is_int shorter than p counts as 0 beyond
// its end.
struct L1FixedOptions : L1FusedOptions {
    int32_t B = 2;  // the requested bin count of every column, at least 2
    StridedView<uint8_t> is_int;
};

// Throws std::invalid_argument for B < 2 ("B must be >= 2 for fixed-B L1
// hotpath"), a label of 2^31 - 1 or bin keys that would not fit,
// DeadlinePassed "dalmek_timeout: fixed-B L1 column preparation exceeded
// timeout_s" when the deadline passes during column preparation, and
// std::bad_alloc when memory runs out. Results do not depend on the thread
// count. The plain form prepares every column by the plain rules, one step
// after the other (choose_nb_cpp and kbins_cpp on a copy of the finite
// values, the correlation of the codes copied to doubles), without a
// deadline (timeout_s is not read): the reference of the column preparation.
// Defined for T = double and T = float, in both forms.
template <L1Form Form = L1Form::Fast, typename T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const DenseView<T>& X_num,
                                                  const StridedView<int64_t>& y,
                                                  L1FixedOptions options);

}  // namespace dalmek
