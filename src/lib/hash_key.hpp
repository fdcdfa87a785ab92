// hash_key: the 64-bit mix that places keys in KelvHashMap and values in dedup's seen-set.
// It is the splitmix64 finaliser without splitmix64's added increment, so 0 maps to 0 and
// 1 to 0x5692161D100B05E5. Unsigned arithmetic: the products wrap modulo 2^64.
#pragma once

#include <cstdint>

namespace kelvarin {

constexpr std::uint64_t hash_key(std::int64_t key) noexcept {
    auto h = static_cast<std::uint64_t>(key);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

static_assert(hash_key(0) == 0);
static_assert(hash_key(1) == 0x5692161D100B05E5ULL);

}  // namespace kelvarin
