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
// Bands over this share of S give way to the whole table.
constexpr std::uint64_t kWholeTableShare = 3;
// The cost of a pass besides its band, per column, in rows of band.
constexpr std::uint64_t kPassRows = 512;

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
    const bool avx2 = cpu_has_avx2();
    // S fits one machine word: one bit-parallel step per byte of L. For a short L, where
    // filling the 256-entry match table would cost as much as the steps, AVX2 finds each
    // column's matches by comparing against S held in two registers.
    if (shorter.size() <= kLevenshteinWordBits) {
        if (avx2 && longer.size() <= kShortText) return levenshtein_myers_single_word_avx2(longer, shorter);
        return levenshtein_myers_single_word(longer, shorter);
    }
    // Longer S: bands around the diagonals, narrow at first and widened after each pass that
    // gives up. Such a pass also bounds the distance from above, and a band that tall holds
    // it: a pass under the bound is the last. The whole table (the bound n) is the only pass
    // for a short S, whose table is at most 32 words a column.
    const std::uint64_t n = longer.size();
    const std::uint64_t m = shorter.size();
    const std::uint64_t delta = n - m;
    // What a pass costs, in rows of the table: each row of its band and a fixed share a column.
    const auto cost = [m](std::uint64_t limit) { return std::min(limit, m) + kPassRows; };
    std::uint64_t upper = n;
    std::uint64_t limit = m < kBandFrom ? upper : delta + 2 * kFirstHalfWidth;
    bool far_before = false;
    for (;;) {
        // A band over a third of S costs about what the whole table does as it narrows on
        // the alignments it finds.
        if (limit > m / kWholeTableShare) limit = upper;
        // Four words a step with AVX2, unless the band is less than a few strips tall: one
        // word after another gives up sooner on a hopeless narrow band.
        const bool strips = avx2 && (limit == n || limit >= kStripBandRows);
        const BandResult found = strips ? levenshtein_myers_wavefront(longer, shorter, limit)
                                        : levenshtein_myers_blocked(longer, shorter, limit);
        if (found.value <= limit) return found.value;
        upper = std::min(upper, found.upper);
        // To the kernel's guess and an eighth more, but at least twice and at most eight times
        // as wide, so the passes that give up cost a bounded multiple of the last. Two guesses
        // in a row far past the widest band, as unrelated strings give, go to the whole table
        // at once (one may come from a band too narrow to follow the alignment at all).
        const std::uint64_t half = (limit - delta) / 2;
        const std::uint64_t guess = (found.value + found.value / 8 - delta) / 2 + 1;
        const bool far = delta + 2 * guess > 2 * (m / kWholeTableShare);
        limit = far && far_before ? upper : delta + 2 * std::clamp(guess, 2 * half, 8 * half);
        far_before = far;
        // Or straight to the bound, when that costs at most two such passes: then the band
        // may give up again, as it does when the edits gather past where it looked first.
        if (cost(upper) <= 2 * cost(limit)) limit = upper;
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
