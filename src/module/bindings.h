// Registration units, run in a fixed order by the module entry.
#pragma once

#include <pybind11/pybind11.h>

#include "module/initialised_caster.h"

namespace py = pybind11;

void bind_transaction(py::module_& m);
void bind_pattern(py::module_& m);
void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);
