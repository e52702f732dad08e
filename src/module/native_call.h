// Translates the memory failures of a native call, optionally run with the
// interpreter lock released. NativeMemoryError keeps its message; an
// exhausted allocation gets the binding's fixed text where the binding gives
// one, else pybind11's standard translation. Both reach Python as
// MemoryError.
#pragma once

#include <new>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/memory_guard.h"
#include "core/thread_budget.h"

// NativeMemoryError as MemoryError with its message; everything else,
// std::bad_alloc included, left to pybind11.
template <typename Call>
auto translate_memory_errors(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const dalmek::NativeMemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw pybind11::error_already_set();
    }
}

// The same, with std::bad_alloc as MemoryError with oom_text.
template <typename Call>
auto translate_memory_errors(const char* oom_text, Call&& call) -> decltype(call()) {
    return translate_memory_errors([&]() -> decltype(call()) {
        try {
            return call();
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, oom_text);
            throw pybind11::error_already_set();
        }
    });
}

// The lock is re-acquired before a failure is translated. The calling
// thread's dynamic thread-local data is made first, while memory is there.
template <typename Call>
auto call_without_gil(Call&& call) -> decltype(call()) {
    dalmek::prepare_calling_thread();
    return translate_memory_errors([&]() -> decltype(call()) {
        pybind11::gil_scoped_release release;
        return call();
    });
}

template <typename Call>
auto call_without_gil(const char* oom_text, Call&& call) -> decltype(call()) {
    dalmek::prepare_calling_thread();
    return translate_memory_errors(oom_text, [&]() -> decltype(call()) {
        pybind11::gil_scoped_release release;
        return call();
    });
}
