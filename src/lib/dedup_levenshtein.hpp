// Order-keeping deduplication of integers and the edit distance of two strings' UTF-8 bytes.
// Both compute with the interpreter lock released, on memory private to the call (the
// strings' bytes are read in place: a str never changes and the call keeps it alive).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

// Kernels (no Python).

// Each value at the place of its first occurrence. The seen-set is an open-addressing table
// of T slots (T the smallest power of two >= 16 and >= 2n, so never more than half full),
// placed by hash_key with linear probing; occupancy is a flag, so 0 is an ordinary value.
std::vector<std::int64_t> dedup_kernel(const std::vector<std::int64_t>& values);

// Unit-cost edit distance over bytes. The result is fully determined, so the chooser may
// take any exact method; see the .cpp for the branches.
std::uint64_t levenshtein_distance(std::string_view a, std::string_view b);

// Bodies.
extern const ArgumentSpec kDedupSpec;
CallOutcome dedup_body(const FastCallArgs& call);
extern const ArgumentSpec kLevenshteinSpec;
CallOutcome levenshtein_body(const FastCallArgs& call);

}  // namespace kelvarin
