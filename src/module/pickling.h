// __reduce_ex__ and __reduce__ for the module's classes. The default ones
// take copyreg's path for pickle protocols 0 and 1, which calls a pybind11
// base type's constructor and terminates the process; these are valid for
// every protocol.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Pickles as cls.__new__(cls) followed by __setstate__(__getstate__()).
template <typename Class>
void reduce_through_state(Class& cls) {
    auto reduce = [](py::object self, const py::args&) {
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                              py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
    };
    cls.def("__reduce_ex__", reduce).def("__reduce__", reduce);
}

// TypeError "cannot pickle '<name>' object", as Python reports it for
// protocols 2 and above, at every protocol.
template <typename Class>
void refuse_pickling(Class& cls) {
    auto refuse = [](py::object self, const py::args&) -> py::object {
        throw py::type_error("cannot pickle '" +
                             py::type::of(self).attr("__name__").cast<std::string>() + "' object");
    };
    cls.def("__reduce_ex__", refuse).def("__reduce__", refuse);
}
