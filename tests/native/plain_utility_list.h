// The utility list as the plain search builds it: entries appended row by
// row, copied once into the parallel arrays its joins read. The plain
// reference miner keeps its lists in this form, and the tests of the lists
// read it; the fast miner's UL holds only the parallel arrays and sums.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek::plain {

struct El {
    int32_t tid;  // row index
    double iu;    // the itemset's utility in the row
    double ru;    // utility of the row's candidates ranked after the last item
};

struct PlainUL {
    int32_t item = 0;   // last item of the itemset
    double iutil = 0.0;
    double rutil = 0.0;
    double ig = 0.0;    // 0 until compute_ig
    std::vector<El> elems;  // filled row by row during the scan
    std::vector<int32_t> tids;  // parallel form read by the joins, ascending
    std::vector<double> iu;
    std::vector<double> ru;
    bool sealed = false;

    PlainUL() = default;
    explicit PlainUL(int32_t item_id) : item(item_id) {}

    // Appends one row (rows must come in ascending tid order) and adds to the sums.
    void add(int32_t tid, double row_iu, double row_ru);
    // Copies the entries into the parallel form once; the sums are kept.
    void seal();
    // Takes over ready parallel arrays, recomputes both sums in array order
    // and rebuilds the entries.
    void seal_from_arrays(std::vector<int32_t> row_tids, std::vector<double> row_iu,
                          std::vector<double> row_ru);
    // ig of this list's rows against the rows of `parent` (null = every row
    // of y), with the miner's gain functions; NaN when the list covers the
    // whole reference set.
    void compute_ig(const PlainUL* parent, const std::vector<int32_t>& y, int32_t n_cls);
};

}  // namespace dalmek::plain
