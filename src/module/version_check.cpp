/*
 * Prefix test of the interpreter's version text against the compiled one.
 */
#include "module/version_check.h"

#include <cstring>

namespace dalmek {

bool interpreter_version_accepted(const char* runtime_version, const char* compiled) {
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime_version, compiled, len) != 0) return false;
    // Exactly "3.9" reads the terminating null here, so it passes.
    const char next = runtime_version[len];
    return next < '0' || next > '9';
}

}  // namespace dalmek
