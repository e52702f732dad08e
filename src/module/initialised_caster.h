// Argument conversion for the module's own classes that refuses an instance
// holding no value: one made by `Class.__new__(Class)` alone, or one whose
// __setstate__ raised. pybind11 would otherwise hand the function storage
// that no constructor ever ran on (garbage reads, crashes). Every binding
// unit sees these specialisations through bindings.h.
#pragma once

#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "core/transaction_data.h"
#include "l1/l1_results.h"
#include "core/pattern.h"
#include "pairs/bind_pair_cache.h"

namespace dalmek {

template <typename T>
class initialised_instance_caster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
            auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
            const auto vh = inst->get_value_and_holder(info, false);
            // An owned instance has a value once its holder exists; a
            // reference into another object (owned false) has no holder.
            const bool holds_value =
                vh.holder_constructed() || (!inst->owned && vh.value_ptr() != nullptr);
            if (!holds_value)
                throw pybind11::type_error(std::string(info->type->tp_name) +
                                           " object is not initialised");
        }
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

// The module's classes whose arguments go through initialised_instance_caster.
template <typename T>
struct refuses_uninitialised
    : std::disjunction<std::is_same<T, TransactionDataCpp>, std::is_same<T, PatternEntry>,
                       std::is_same<T, AugmentedPatternsResult>, std::is_same<T, ColAdaptResult>,
                       std::is_same<T, AdaptiveBinResult>, std::is_same<T, L1FitResult>,
                       std::is_same<T, pairs::AugmentedPairCache>> {};

}  // namespace dalmek

namespace pybind11::detail {

template <typename T>
class type_caster<T, std::enable_if_t<dalmek::refuses_uninitialised<T>::value>>
    : public dalmek::initialised_instance_caster<T> {};

}  // namespace pybind11::detail
