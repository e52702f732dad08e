// Entry of the extension module _dalmek_core: the interpreter version rule,
// multi-phase initialisation with pybind11's per-interpreter module cache, and
// the fixed order in which the registration units run.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "module/bindings.h"
#include "module/version_check.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 9
#error "_dalmek_core is built for CPython 3.9 only"
#endif

static int pybind11_exec__dalmek_core(PyObject* module);

PYBIND11_PLUGIN_IMPL(_dalmek_core) {
    const char* runtime_version = Py_GetVersion();
    if (!dalmek::interpreter_version_accepted(runtime_version, dalmek::kCompiledPythonVersion)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     dalmek::kCompiledPythonVersion, runtime_version);
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        // Create slot (pybind11's cached module creation), then our exec slot.
        static pybind11::detail::slots_array slots =
            pybind11::detail::init_slots(&pybind11_exec__dalmek_core);
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "_dalmek_core", nullptr, 0, nullptr,
                               slots.data(), nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

static void pybind11_init__dalmek_core(py::module_& m) {
    m.doc() = "DALMEKClassifierNative \u2014 C++ core extension of the estimator "
              "(pybind11)";
    bind_transaction(m);
    bind_pattern(m);
    bind_openmp(m);
    bind_augmented_pair(m);
}

// A second import under the same spec name gets the cached, already
// registered module back from the create slot and registers nothing again.
static int pybind11_exec__dalmek_core(PyObject* module) {
    try {
        pybind11::detail::ensure_internals();
        auto m = pybind11::reinterpret_borrow<py::module_>(module);
        if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            pybind11_init__dalmek_core(m);
            pybind11::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

// Subsystems 1 to 4 in registration order: preparation, mining, matrices,
// adaptive binning and the fused L = 1 paths.
void bind_pattern(py::module_& m) {
    bind_prepare_transactions(m);
    bind_mine_patterns(m);
    bind_build_matrix(m);
    bind_prepare_mine_l1(m);
}
