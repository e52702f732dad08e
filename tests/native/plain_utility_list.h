// The utility list as the plain search builds it: entries appended row by
// row, copied once into the parallel arrays its joins read. The plain
// reference miner keeps its lists in this form, and the tests of the lists
// read it; the fast miner's UL holds only the parallel arrays and sums.
#pragma once

#include <cstdint>
#include <vector>

#include "mining/recursive/utility_list.h"

namespace dalmek::plain {

struct El {
    int32_t tid;  // row index
    double iu;    // the itemset's utility in the row
    double ru;    // utility of the row's candidates ranked after the last item
};

// The miner's list (its ig 0 until compute_ig) with the entries beside it.
struct PlainUL : UL {
    std::vector<El> elems;  // filled row by row during the scan
    bool sealed = false;

    PlainUL() = default;
    explicit PlainUL(int32_t item_id) : UL(item_id) {}

    // Appends one row (rows must come in ascending tid order) and adds to the sums.
    void add(int32_t tid, double row_iu, double row_ru);
    // Copies the entries into the parallel form once; the sums are kept.
    void seal();
    // UL::seal_from_arrays, then the entries rebuilt from the arrays.
    void seal_from_arrays(std::vector<int32_t> row_tids, std::vector<double> row_iu,
                          std::vector<double> row_ru);
    // ig of this list's rows against the rows of `parent` (null = every row
    // of y), with the miner's gain functions; NaN when the list covers the
    // whole reference set.
    void compute_ig(const PlainUL* parent, const std::vector<int32_t>& y, int32_t n_cls);
};

}  // namespace dalmek::plain
