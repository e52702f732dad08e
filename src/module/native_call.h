// Runs a native core call with the interpreter lock released and translates
// memory failures: NativeMemoryError keeps its message, an exhausted
// allocation gets the binding's fixed text. Both reach Python as MemoryError.
#pragma once

#include <new>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/memory_guard.h"

template <typename Call>
auto call_without_gil(const char* oom_text, Call&& call) -> decltype(call()) {
    try {
        pybind11::gil_scoped_release release;
        return call();
    } catch (const dalmek::NativeMemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw pybind11::error_already_set();
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, oom_text);
        throw pybind11::error_already_set();
    }
}
