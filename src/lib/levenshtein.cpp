#include "lib/levenshtein.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParamsAB[] = {{"a"}, {"b"}};

// Bit-parallel column update after Myers (1999), in Hyyrö's (2003) formulation, variable
// names as there: the pattern is the shorter string S (m bytes) along the DP column, one bit
// per row; Pv/Mv hold the vertical deltas +1/-1 of the current column, Ph/Mh the horizontal
// ones, Eq the rows where S matches the text byte. Row 0 of the DP grows by one per column,
// so every column enters with a horizontal +1 at its top. The score is the last row, m at
// first, updated by the horizontal delta leaving bit m-1. Bits above m-1 in the last word
// only ever carry upward and never reach the score bit.

constexpr std::size_t kWordBits = 64;

// One 64-row block of one column; hin/returned hout are the horizontal deltas entering
// below the block's lowest row and leaving at `high_bit`.
inline int advance_block(std::uint64_t& pv, std::uint64_t& mv, std::uint64_t eq, int hin, std::uint64_t high_bit) {
    const std::uint64_t xv = eq | mv;
    if (hin < 0) eq |= 1;
    const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    std::uint64_t ph = mv | ~(xh | pv);
    std::uint64_t mh = pv & xh;
    int hout = 0;
    if (ph & high_bit) hout = 1;
    else if (mh & high_bit) hout = -1;
    ph <<= 1;
    mh <<= 1;
    if (hin < 0) mh |= 1;
    else if (hin > 0) ph |= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    return hout;
}

// S of 1 to 64 bytes: one word per column.
std::uint64_t levenshtein_myers_single_word(std::string_view text, std::string_view pattern) {
    std::array<std::uint64_t, 256> peq{};
    for (std::size_t i = 0; i < pattern.size(); ++i) peq[static_cast<unsigned char>(pattern[i])] |= std::uint64_t{1} << i;
    const std::uint64_t high_bit = std::uint64_t{1} << (pattern.size() - 1);
    std::uint64_t pv = ~std::uint64_t{0};
    std::uint64_t mv = 0;
    std::uint64_t score = pattern.size();
    for (char c : text) {
        const int h = advance_block(pv, mv, peq[static_cast<unsigned char>(c)], 1, high_bit);
        score += static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    }
    return score;
}

// S longer than 64 bytes: ceil(m / 64) blocks per column, the horizontal delta carried
// from each block into the next.
std::uint64_t levenshtein_myers_blocked(std::string_view text, std::string_view pattern) {
    const std::size_t m = pattern.size();
    const std::size_t blocks = (m + kWordBits - 1) / kWordBits;
    std::vector<std::uint64_t> peq(checked_size_mul(blocks, 256), 0);  // [byte][block]
    for (std::size_t i = 0; i < m; ++i)
        peq[static_cast<unsigned char>(pattern[i]) * blocks + i / kWordBits] |= std::uint64_t{1} << (i % kWordBits);
    std::vector<std::uint64_t> pv(blocks, ~std::uint64_t{0});
    std::vector<std::uint64_t> mv(blocks, 0);
    const std::uint64_t top = std::uint64_t{1} << (kWordBits - 1);
    const std::uint64_t last_high = std::uint64_t{1} << ((m - 1) % kWordBits);
    std::uint64_t score = m;
    for (char c : text) {
        const std::uint64_t* eq = &peq[static_cast<unsigned char>(c) * blocks];
        int h = 1;
        for (std::size_t b = 0; b + 1 < blocks; ++b) h = advance_block(pv[b], mv[b], eq[b], h, top);
        h = advance_block(pv[blocks - 1], mv[blocks - 1], eq[blocks - 1], h, last_high);
        score += static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    }
    return score;
}

}  // namespace

constexpr ArgumentSpec kLevenshteinSpec{"levenshtein", kParamsAB};

std::uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
    // L is the longer string (a on equal lengths), S the shorter; the distance is symmetric.
    std::string_view longer = a.size() >= b.size() ? a : b;
    std::string_view shorter = a.size() >= b.size() ? b : a;
    // A common prefix or suffix never changes the distance: drop them first.
    std::size_t prefix = 0;
    while (prefix < shorter.size() && shorter[prefix] == longer[prefix]) ++prefix;
    shorter.remove_prefix(prefix);
    longer.remove_prefix(prefix);
    std::size_t suffix = 0;
    while (suffix < shorter.size() && shorter[shorter.size() - 1 - suffix] == longer[longer.size() - 1 - suffix])
        ++suffix;
    shorter.remove_suffix(suffix);
    longer.remove_suffix(suffix);

    // Nothing left of S: every remaining byte of L is an insertion.
    if (shorter.empty()) return longer.size();
    // S fits one machine word: one bit-parallel step per byte of L.
    if (shorter.size() <= kWordBits) return levenshtein_myers_single_word(longer, shorter);
    // Longer S: the same step over ceil(|S| / 64) words per byte of L.
    return levenshtein_myers_blocked(longer, shorter);
}

CallOutcome levenshtein_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kLevenshteinSpec, call));
    KV_TRY(a, args.convert(0, extract_str));
    KV_TRY(b, args.convert(1, extract_str));
    std::uint64_t distance = 0;
    {
        GilRelease unlocked;
        distance = levenshtein_distance(a.bytes, b.bytes);
    }
    return uint64_result(distance);
}

}  // namespace kelvarin
