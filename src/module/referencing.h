// Python objects that refer into a record's members and keep the record alive.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// `value` as a Python object that refers into `owner` and keeps it alive.
// pybind11 marks an object as keeping others alive before it records them,
// and an object so marked but without a record ends the process when it is
// freed; so the record's slot is made first, where running out of memory is
// still a MemoryError, and recording the owner then allocates nothing.
template <typename T>
py::object reference_into(const T& value, py::handle owner) {
    py::object ref = py::cast(&value, py::return_value_policy::reference);
    py::detail::with_internals([&](py::detail::internals& internals) {
        auto slot = internals.patients.emplace(ref.ptr(), std::vector<PyObject*>{}).first;
        try {
            slot->second.reserve(slot->second.size() + 1);
        } catch (...) {
            if (slot->second.empty()) internals.patients.erase(slot);
            throw;
        }
    });
    py::detail::keep_alive_impl(ref, owner);
    return ref;
}

// A list whose elements refer into `owner` and keep it alive.
template <typename T>
py::list referencing_list(const std::vector<T>& values, py::handle owner) {
    py::list out;
    for (const T& v : values) out.append(reference_into(v, owner));
    return out;
}
