// Internals of subsystem 1: the version rule, the record's special members.
#include <pybind11/stl.h>

#include "core/transaction_data.h"
#include "module/version_check.h"
#include "testing_bindings.h"

using dalmek::TransactionDataCpp;

namespace {

// A summary of the containers of a record, to observe copies and moves.
py::dict container_sizes(const TransactionDataCpp& td) {
    py::dict d;
    d["transactions"] = td.transactions.size();
    d["item_twu"] = td.item_twu.size();
    d["item_map"] = td.item_map.size();
    d["RIU"] = td.RIU.size();
    d["item_iu"] = td.item_iu.size();
    d["transaction_utils"] = td.transaction_utils.size();
    d["item_col"] = td.item_col.size();
    d["bn2id"] = td.bn2id.size();
    d["col_bin_item"] = td.col_bin_item.size();
    d["nb_col"] = td.nb_col.size();
    d["bin_weights"] = td.bin_weights.size();
    d["col_corr"] = td.col_corr.size();
    d["all_edges"] = td.all_edges.size();
    d["col_min"] = td.col_min.size();
    d["col_range"] = td.col_range.size();
    d["is_cat_v"] = td.is_cat_v.size();
    d["is_int_v"] = td.is_int_v.size();
    d["is_precoded_v"] = td.is_precoded_v.size();
    d["cat_categories"] = td.cat_categories.size();
    d["row_count"] = td.row_count;
    d["col_count"] = td.col_count;
    d["bkey_stride"] = td.bkey_stride;
    return d;
}

}  // namespace

void bind_testing_core(py::module_& m) {
    m.def("interpreter_version_accepted", [](const std::string& version) {
        return dalmek::interpreter_version_accepted(version.c_str(), dalmek::kCompiledPythonVersion);
    });
    m.def("record_sizes", &container_sizes);
    m.def("sizeof_record", []() { return sizeof(TransactionDataCpp); });
    // Copies a record, appends to every container of the copy and reports
    // both; then moves the copy away and reports the moved-from record.
    m.def("copy_and_move_record", [](const TransactionDataCpp& source) {
        TransactionDataCpp copy = source;
        copy.transactions.push_back({1});
        copy.item_twu.push_back(1.0);
        copy.item_map[999] = "x";
        copy.item_col.push_back(0);
        copy.nb_col.push_back(1);
        copy.cat_categories.push_back({"a"});
        py::dict out;
        out["source"] = container_sizes(source);
        out["copy"] = container_sizes(copy);
        TransactionDataCpp moved = std::move(copy);
        out["moved"] = container_sizes(moved);
        out["moved_from"] = container_sizes(copy);  // NOLINT: observing the moved-from state
        return out;
    });
}
