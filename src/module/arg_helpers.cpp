#include "module/arg_helpers.h"

#include <stdexcept>

void validate_2d_array(const py::array&, const std::string&) { throw std::logic_error("not built yet"); }
void validate_1d_array(const py::array&, const std::string&, int64_t) { throw std::logic_error("not built yet"); }
void validate_mining_params(int32_t, int32_t, double) { throw std::logic_error("not built yet"); }
void extract_cat_data(const py::object&, const py::array_t<uint8_t>&, int32_t, int32_t,
                      std::vector<std::vector<std::string>>&, std::vector<std::vector<uint8_t>>&) { throw std::logic_error("not built yet"); }
void extract_cat_column(const py::handle&, int32_t, std::vector<std::string>&, std::vector<uint8_t>&) { throw std::logic_error("not built yet"); }
