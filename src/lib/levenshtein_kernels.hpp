// The bit-parallel kernels of the byte edit distance, after Myers (1999) in Hyyrö's (2003)
// blocked formulation. Pure C++ with no interpreter in sight: levenshtein.cpp chooses among
// them, and tests/native/levenshtein_kernels_driver.cpp runs each against the two-row programme.
//
// Every kernel takes the text L (n bytes, along the DP rows' direction: one column per byte)
// and the pattern S (m bytes, one bit per DP row), 1 <= m <= n, and returns their unit-cost
// edit distance. The multi-word kernels also take a limit: they compute only the diagonal
// band that holds every alignment of cost up to it, so their result is the distance when that
// is at most the limit and otherwise a guess above the limit together with an upper bound on
// the distance (a limit of n or more, or of any upper bound, gives the distance always).
// Their scratch memory grows with m, or with the band when that is narrower, never with n,
// and is kept per thread between calls (freed when the thread ends, or after the call when
// it grew large). Beside them, the scans the chooser reads the strings by: the shared prefix
// and suffix, and the edits of short windows of S, each against the stretch of L that fits it
// best.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "binding/cpu_features.hpp"

namespace kelvarin {

// Bits of one kernel word, so the longest pattern the single-word kernels take.
inline constexpr std::size_t kLevenshteinWordBits = 64;

// m <= 64: one word per column.
std::uint64_t levenshtein_myers_single_word(std::string_view text, std::string_view pattern);

// m <= 64: the same, each column's match bits found by AVX2 byte comparisons instead of a
// table. Only where cpu_supports_target<KV_TARGET_AVX2>().
std::uint64_t levenshtein_myers_single_word_avx2(std::string_view text, std::string_view pattern);

// The builds of the scans below: plain words, or AVX2 (only where
// cpu_supports_target<KV_TARGET_AVX2>()). Those without a build pick the fastest here.
enum class ScanBuild { words, avx2 };

// Patterns of 1 to 64 bytes, each against a text of its own: best[k] is the least distance
// between pattern k and any stretch of text k (an empty one included), so at most its length.
// What the chooser reads a sample of S's edits by. AVX2 runs four queries at once, one in
// each lane.
struct StretchQuery {
    std::string_view text;
    std::string_view pattern;
};
void levenshtein_myers_best_stretches_built(ScanBuild build, std::span<const StretchQuery> queries,
                                            std::span<std::uint64_t> best);
void levenshtein_myers_best_stretches(std::span<const StretchQuery> queries, std::span<std::uint64_t> best);

// The bytes two strings share at the start, and at the end, each at most the shorter length:
// a word at a time, or with AVX2 32 bytes at a time.
std::size_t shared_prefix_built(ScanBuild build, std::string_view a, std::string_view b);
std::size_t shared_suffix_built(ScanBuild build, std::string_view a, std::string_view b);
std::size_t shared_prefix(std::string_view a, std::string_view b);
std::size_t shared_suffix(std::string_view a, std::string_view b);

// What a multi-word kernel found under its limit. When the distance is at most the limit,
// value and upper are both the distance. Otherwise value is a guess at it, above the limit,
// and upper the cost of some alignment the kernel saw (at most n), so at least the distance.
struct BandResult {
    std::uint64_t value;
    std::uint64_t upper;
};

// Any m: the words of each column that meet the band, updated one after the other; any
// processor.
BandResult levenshtein_myers_blocked(std::string_view text, std::string_view pattern, std::uint64_t limit);

// Any m: strips of four words, each strip in one AVX2 register as a skewed wavefront, two
// strips in flight at once, over the band, in tiles of columns; only the strips that meet
// the band hold match masks. Only where cpu_supports_target<KV_TARGET_AVX2>().
BandResult levenshtein_myers_wavefront(std::string_view text, std::string_view pattern, std::uint64_t limit);

// The wavefront's two builds of the same steps: for AVX2, and for AVX-512VL's encodings of
// them (only where cpu_supports_target<KV_TARGET_AVX512VL>()). The kernel above takes the
// second where it can; the words it computes are the same.
enum class WavefrontBuild { avx2, avx512vl };
BandResult levenshtein_myers_wavefront_built(WavefrontBuild build, std::string_view text, std::string_view pattern,
                                            std::uint64_t limit);

}  // namespace kelvarin
