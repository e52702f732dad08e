#include "l1/l1_bind_helpers.h"

void validate_2d_shape(const py::array& array, const std::string& name) {
    if (array.ndim() != 2)
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(array.ndim()) +
                                    "-D");
    if (array.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
}

namespace {

std::string utf8_bytes(const py::handle& value, std::size_t position) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("col_names entry " + std::to_string(position) +
                                    " is bytes that are not valid UTF-8");
    }
    Py_DECREF(decoded);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<std::string> fused_column_names(const py::object& col_names) {
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    const py::list list(col_names);
    names.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const py::handle name = list[i];
        names.push_back(PyBytes_Check(name.ptr()) ? utf8_bytes(name, i) : name.cast<std::string>());
    }
    return names;
}
