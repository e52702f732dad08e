/*
 * Fills, per test column, the category texts and presence flags that test-row binning reads. It
 * does this with extract_cat_column on each column that is_cat_v marks and that is not None.
 */
#include "matrix/test_categories.h"

#include "module/arg_helpers.h"

void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               int32_t n_rows, int32_t n_cols,
                               std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<uint8_t>>& cat_present) {
    // Both outputs are cleared first, so any early return leaves them with no lists at all.
    cat_raw_strs.clear();
    cat_present.clear();
    if (X_cat_raw.is_none() || n_cols <= 0 || is_cat_v.size() != static_cast<std::size_t>(n_cols))
        return;
    // Both outputs are sized before the loop. Unmarked and None columns then keep an empty list at
    // their own index, so index j always stays column j.
    cat_raw_strs.resize(static_cast<std::size_t>(n_cols));
    cat_present.resize(static_cast<std::size_t>(n_cols));
    // A list is used as it is; any other iterable goes through list(...).
    const py::list columns = py::isinstance<py::list>(X_cat_raw)
                                 ? py::reinterpret_borrow<py::list>(X_cat_raw)
                                 : py::list(X_cat_raw);
    for (int32_t j = 0; j < n_cols; ++j) {
        if (!is_cat_v[j]) continue;
        const py::object column = columns[j];
        if (column.is_none()) continue;
        extract_cat_column(column, j, n_rows, cat_raw_strs[j], cat_present[j]);
    }
}
