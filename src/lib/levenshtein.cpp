#include "lib/levenshtein.hpp"

#include <algorithm>
#include <cstddef>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "lib/levenshtein_kernels.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParamsAB[] = {{"a"}, {"b"}};
constexpr std::size_t kShortText = 128;
// Half the width of the first band, in rows beside the diagonals.
constexpr std::uint64_t kFirstHalfWidth = 16;
// The shortest S that starts with a narrow band.
constexpr std::uint64_t kBandFrom = 2048;
// The band height from which the AVX2 strips beat words one after another.
constexpr std::uint64_t kStripBandRows = 384;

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
    const bool avx2 = cpu_supports_target<KV_TARGET_AVX2>();
    // S fits one machine word: one bit-parallel step per byte of L. For a short L, where
    // filling the 256-entry match table would cost as much as the steps, AVX2 finds each
    // column's matches by comparing against S held in two registers.
    if (shorter.size() <= kLevenshteinWordBits) {
        if (avx2 && longer.size() <= kShortText) return levenshtein_myers_single_word_avx2(longer, shorter);
        return levenshtein_myers_single_word(longer, shorter);
    }
    // Longer S: a band around the diagonals, half a word wide at first and widened until the
    // distance found fits inside it: to the kernel's guess when it gives up, but at least
    // twice and at most eight times as wide, so the passes cost a bounded multiple of the
    // last. A band over a sixteenth of S tall (the length difference counts too) saves little
    // over the whole table, so past that the last pass takes the whole table (narrowed as
    // alignments are found); so does a short S, whose table is at most 32 words a column.
    const std::uint64_t n = longer.size();
    const std::uint64_t m = shorter.size();
    const std::uint64_t delta = n - m;
    std::uint64_t half = kFirstHalfWidth;
    for (;;) {
        const bool whole = m < kBandFrom || delta + 2 * half > m / 16;
        const std::uint64_t limit = whole ? n : delta + 2 * half;
        // Four words a step with AVX2, unless the band is less than a few strips tall: one
        // word after another gives up sooner on a hopeless narrow band.
        const bool strips = avx2 && (whole || limit >= kStripBandRows);
        const std::uint64_t found = strips ? levenshtein_myers_wavefront(longer, shorter, limit)
                                           : levenshtein_myers_blocked(longer, shorter, limit);
        if (whole || found <= limit) return found;
        half = std::clamp((found - delta) / 2 + 1, 2 * half, 8 * half);
    }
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
