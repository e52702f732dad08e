/*
 * Builds the cache's key texts: a buffer's layout together with two running 64-bit digests of its
 * bytes, and a length-prefixed list of column names.
 */
#include "pairs/cache_keys.h"

namespace dalmek::pairs {

namespace {

constexpr uint64_t kDigestPrime = 0x100000001B3ULL;
constexpr uint64_t kDigestBasisA = 0x14650FB0739D0383ULL;
constexpr uint64_t kDigestBasisB = 0x9E3778B97F4A7DA6ULL;
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

struct ByteDigests {
    uint64_t a;
    uint64_t b;
};

ByteDigests digest_bytes(const unsigned char* data, uint64_t size) {
    ByteDigests d{kDigestBasisA, kDigestBasisB};
    for (uint64_t i = 0; i < size; ++i) {
        const uint64_t c = data[i];
        // FNV-1a step: xor in the byte, then multiply, wrapping modulo 2^64.
        d.a = (d.a ^ c) * kDigestPrime;
        d.b = (d.b ^ ((d.b << 6) + kGoldenRatio + (d.b >> 2) + c)) * kDigestPrime;
    }
    return d;
}

}  // namespace

std::string buffer_digest_key(int64_t ndim, int64_t itemsize, const std::vector<int64_t>& shape,
                              const unsigned char* data, uint64_t size) {
    const ByteDigests d = digest_bytes(data, size);
    std::string key = "ndim=" + std::to_string(ndim) + ";itemsize=" + std::to_string(itemsize) +
                      ";shape=";
    // Every extent is followed by a comma, so shape (2, 3) reads "2,3,".
    for (const int64_t extent : shape) key += std::to_string(extent) + ",";
    key += ";nbytes=" + std::to_string(size) + ";digest_a=" + std::to_string(d.a) +
           ";digest_b=" + std::to_string(d.b);
    return key;
}

std::string join_col_key(const std::vector<std::string>& names) {
    std::string key;
    // Only a capacity estimate; longer names simply grow the string.
    key.reserve(names.size() * 16);
    for (const std::string& name : names) {
        // The length prefix keeps ["a|b"] and ["a", "b"] apart: "3:a|b|" versus "1:a|1:b|".
        key += std::to_string(name.size());
        key += ':';
        key += name;
        key += '|';
    }
    return key;
}

}  // namespace dalmek::pairs
