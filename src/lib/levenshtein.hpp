// The edit distance of two strings' UTF-8 bytes. It computes with the interpreter lock
// released; the strings' bytes are read in place (a str never changes and the call keeps it
// alive).
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/fast_body.hpp"

namespace kelvarin {

// Unit-cost edit distance over bytes. The result is fully determined, so the chooser may
// take any exact method; see the .cpp for the branches.
std::uint64_t levenshtein_distance(std::string_view a, std::string_view b);

// The parameter list of levenshtein.
KV_DECLARE_FAST_BODY(kLevenshteinSpec, levenshtein_body);

}  // namespace kelvarin
