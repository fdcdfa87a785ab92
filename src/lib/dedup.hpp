// Order-keeping deduplication of integers. It computes with the interpreter lock released,
// on memory private to the call.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/fast_body.hpp"

namespace kelvarin {

// Each value at the place of its first occurrence. The seen-set is an open-addressing table
// of T slots (T the smallest power of two >= 16 and >= 2n, so never more than half full),
// placed by hash_key with linear probing; occupancy is a flag, so 0 is an ordinary value.
std::vector<std::int64_t> dedup_kernel(const std::vector<std::int64_t>& values);

// The parameter list of dedup.
KV_DECLARE_FAST_BODY(kDedupSpec, dedup_body);

}  // namespace kelvarin
