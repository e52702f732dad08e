#pragma once

namespace dalmek {

// The interpreter version this module is built for.
inline constexpr const char* kCompiledPythonVersion = "3.9";

// True when `runtime_version` begins with `compiled` and the next character
// is not an ASCII digit (so "3.9.18" passes, "3.90" and "3.10.2" do not).
bool interpreter_version_accepted(const char* runtime_version, const char* compiled);

}  // namespace dalmek
