#include "pairs/pair_cache.h"

#include <utility>

namespace dalmek::pairs {

namespace {

constexpr uint64_t kDigestPrime = 0x100000001B3ULL;
constexpr uint64_t kDigestBasisA = 0x14650FB0739D0383ULL;
constexpr uint64_t kDigestBasisB = 0x9E3778B97F4A7DA6ULL;
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

// The buffer's bytes: the product of its dimensions (a dimension below 1
// counting as 0) times the item size. The buffer exists, so this fits.
std::string_view array_bytes(const py::array& array) {
    if (array.data() == nullptr) return {};
    uint64_t size = static_cast<uint64_t>(array.itemsize());
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
        size *= array.shape(d) > 0 ? static_cast<uint64_t>(array.shape(d)) : 0;
    return {static_cast<const char*>(array.data()), static_cast<std::size_t>(size)};
}

}  // namespace

ByteDigests digest_bytes(const unsigned char* data, uint64_t size) {
    ByteDigests d{kDigestBasisA, kDigestBasisB};
    for (uint64_t i = 0; i < size; ++i) {
        const uint64_t c = data[i];
        d.a = (d.a ^ c) * kDigestPrime;
        d.b = (d.b ^ ((d.b << 6) + kGoldenRatio + (d.b >> 2) + c)) * kDigestPrime;
    }
    return d;
}

std::string array_digest_key(const py::array& array) {
    if (array.data() == nullptr) return "null";
    const std::string_view bytes = array_bytes(array);
    const ByteDigests d =
        digest_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string key = "ndim=" + std::to_string(array.ndim()) +
                      ";itemsize=" + std::to_string(array.itemsize()) + ";shape=";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) key += std::to_string(array.shape(i)) + ",";
    key += ";nbytes=" + std::to_string(static_cast<uint64_t>(bytes.size())) +
           ";digest_a=" + std::to_string(d.a) + ";digest_b=" + std::to_string(d.b);
    return key;
}

std::string join_col_key(const std::vector<std::string>& names) {
    std::string key;
    key.reserve(names.size() * 16);
    for (const std::string& name : names) {
        key += std::to_string(name.size());
        key += ':';
        key += name;
        key += '|';
    }
    return key;
}

ResultCache::Entries ResultCache::take_all() {
    Entries taken;
    taken.swap(entries_);
    counters_ = Counters{};
    return taken;
}

void ResultCache::store(const std::string& key, Entry entry) {
    auto slot = entries_.try_emplace(key).first;
    // The object stored under key meanwhile (a concurrent miss, a digest
    // collision) is released on return, when nothing refers into the map.
    Entry replaced = std::exchange(slot->second, std::move(entry));
}

}  // namespace dalmek::pairs
