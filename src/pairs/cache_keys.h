// Key texts of the augmented-pair result cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dalmek::pairs {

// ndim, itemsize, shape, byte count and two 64-bit digests of the buffer's
// `size` bytes: FNV-1a from a non-standard basis and a golden-ratio mix.
std::string buffer_digest_key(int64_t ndim, int64_t itemsize, const std::vector<int64_t>& shape,
                              const unsigned char* data, uint64_t size);

// Each name as its byte length, ":", its bytes and "|".
std::string join_col_key(const std::vector<std::string>& names);

}  // namespace dalmek::pairs
