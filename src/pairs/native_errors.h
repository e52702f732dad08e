// Size checks of the augmented-pair unit throw NativeMemoryError; these
// wrappers let it reach Python as MemoryError with its message. Everything
// else (std::bad_alloc included) keeps pybind11's standard translation.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "core/memory_guard.h"

namespace dalmek::pairs {

template <typename Call>
auto with_memory_errors(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const NativeMemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw pybind11::error_already_set();
    }
}

// The call with the interpreter lock released; the lock is back before any
// error is set.
template <typename Call>
auto without_gil(Call&& call) -> decltype(call()) {
    return with_memory_errors([&]() -> decltype(call()) {
        pybind11::gil_scoped_release release;
        return call();
    });
}

}  // namespace dalmek::pairs
