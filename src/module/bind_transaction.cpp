// Python class TransactionDataCpp: the two constructors, the read-only
// properties (each access builds a new Python object) and the member operations.
#include <pybind11/stl.h>

#include "core/transaction_data.h"
#include "module/bindings.h"
#include "module/native_call.h"
#include "module/pickling.h"

using dalmek::TransactionDataCpp;

namespace {

// Builds a new list of rows on each access, so holding the result never shows later changes. Each
// row pairs an item id with the utility that utility_at gives for that row, position and item.
py::list get_transactions_py(const TransactionDataCpp& td) {
    py::list rows;
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        const auto& items = td.transactions[r];
        py::list row;
        for (std::size_t j = 0; j < items.size(); ++j)
            row.append(py::make_tuple(items[j], td.utility_at(r, j, items[j])));
        rows.append(std::move(row));
    }
    return rows;
}

// Item ids become Python ints and labels become Python strs. The dict is filled in item_map's own
// iteration order.
py::dict get_item_map_py(const TransactionDataCpp& td) {
    py::dict labels;
    for (const auto& [id, label] : td.item_map) labels[py::int_(id)] = py::str(label);
    return labels;
}

// A property that returns a fresh copy of one member, converted by pybind11.
template <typename Member>
auto copy_of(Member TransactionDataCpp::*member) {
    // The member pointer is captured by value and the member is returned by value, so each access
    // converts a fresh copy. Mutating the returned Python object never changes the C++ instance.
    return [member](const TransactionDataCpp& td) { return td.*member; };
}

}  // namespace

// Arguments and self of TransactionDataCpp go through initialised_instance_caster. Calling a
// property or method on an instance made by __new__ alone therefore raises TypeError instead of
// reading storage no constructor ran on.
void bind_transaction(py::module_& m) {
    py::class_<TransactionDataCpp> cls(
        m, "TransactionDataCpp",
        "Native counterpart of the Python-side _TransactionData record, holding all "
        "training-time artefacts.");
    // The default constructor makes an empty object. The factory below builds one from nested
    // sequences of item and utility pairs, with n_items defaulting to 0 and item_col to an empty
    // list.
    cls.def(py::init<>())
        .def(py::init([](const std::vector<std::vector<dalmek::ItemUtility>>& transactions,
                         int32_t n_items, const std::vector<int32_t>& item_col) {
                 // pybind11/stl.h has already converted the nested sequences to C++ vectors before
                 // this lambda runs. An out-of-memory failure while building therefore reports
                 // this message.
                 return translate_memory_errors(
                     "DALMEK native OOM while building TransactionDataCpp", [&] {
                         return dalmek::make_transaction_data_from_transactions(
                             transactions, n_items, item_col);
                     });
             }),
             py::arg("transactions"),
             py::arg("n_items") = 0, py::arg("item_col") = std::vector<int32_t>{},
             "Build TransactionDataCpp directly from [[(item, utility), ...], ...].")
        .def_property_readonly("transactions", &get_transactions_py,
                               "The raw transaction list as (item_id, utility) pairs per row.")
        .def_property_readonly("RIU", copy_of(&TransactionDataCpp::RIU),
                               "Real item utilities per item (0-indexed).")
        .def_property_readonly("item_iu", copy_of(&TransactionDataCpp::item_iu),
                               "Normalized instantaneous utility per item/bin (0-indexed).")
        .def_property_readonly("item_map", &get_item_map_py, "dict {item_id (int) -> label (str)}")
        .def_property_readonly("item_twu", copy_of(&TransactionDataCpp::item_twu),
                               "Transaction-Weighted Utility per item (0-indexed).")
        .def_property_readonly("item_col", copy_of(&TransactionDataCpp::item_col),
                               "Original source column for each item (0-indexed by item ID - 1).")
        .def_property_readonly("nb_col", copy_of(&TransactionDataCpp::nb_col),
                               "Number of bins / categories per column.")
        .def_property_readonly("all_edges", copy_of(&TransactionDataCpp::all_edges),
                               "Raw bin edges per column.")
        .def_property_readonly("col_min", copy_of(&TransactionDataCpp::col_min),
                               "Per-column minimum for MinMax scaling.")
        .def_property_readonly("col_range", copy_of(&TransactionDataCpp::col_range),
                               "Per-column range for MinMax scaling.")
        .def_property_readonly("is_cat_v", copy_of(&TransactionDataCpp::is_cat_v),
                               "Boolean mask: True for categorical columns.")
        .def_property_readonly("is_int_v", copy_of(&TransactionDataCpp::is_int_v),
                               "Boolean mask: True for integer columns.")
        .def_property_readonly("is_precoded_v", copy_of(&TransactionDataCpp::is_precoded_v),
                               "Boolean mask: True for pre-coded adaptive-binning columns.")
        .def_property_readonly("cat_categories", copy_of(&TransactionDataCpp::cat_categories),
                               "Sorted category labels per categorical column.")
        .def_property_readonly("bn2id", copy_of(&TransactionDataCpp::bn2id),
                               "Bin-key to item-ID mapping (bkey = bi*stride+j).")
        .def_property_readonly("bkey_stride", copy_of(&TransactionDataCpp::bkey_stride),
                               "Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.")
        .def("riu_thresh", &TransactionDataCpp::riu_thresh, py::arg("k"),
             "Return the k-th largest RIU value.")
        .def("memory_usage_bytes", &TransactionDataCpp::memory_usage_bytes,
             "Estimate the memory footprint of this object in bytes.");
    // refuse_pickling is applied to the finished class object after all properties and methods are
    // registered.
    refuse_pickling(cls);
}
