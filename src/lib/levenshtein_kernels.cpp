#include "lib/levenshtein_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "binding/arith.hpp"
#include "binding/assert.hpp"

namespace kelvarin {
namespace {

// Variable names as in Hyyrö (2003): Pv/Mv hold the vertical deltas +1/-1 of the current
// column, one bit per row; Ph/Mh the horizontal ones; Eq the rows whose pattern byte equals
// the column's text byte. Row 0 of the DP grows by one per column, so every column enters
// with a horizontal +1 at its top; the score is the last row, m at column 0.
//
// Ph is kept complemented (nPh): then ~(Xv | Ph) is ~Xv & nPh and Ph & Xv is ~nPh & Xv, one
// and-not each; a +1 crossing a word boundary is likewise carried as its complement. With
// Xh unfolded as well (see advance_word) the chain from one column's Pv to the next is
// seven operations instead of twelve.

constexpr std::size_t kWordBits = kLevenshteinWordBits;
// Columns between two looks at the diagonal cell (to narrow the band or give up), fewer in
// the first kEarlyColumns, where unrelated strings give a narrow band up.
constexpr std::ptrdiff_t kCheckColumns = 32;
constexpr std::ptrdiff_t kEarlyCheckColumns = 8;
constexpr std::ptrdiff_t kEarlyColumns = 256;

// A horizontal delta crossing a word boundary, as two 0/1 words: not_plus is 0 for +1,
// minus is 1 for -1.
struct HorizontalDelta {
    std::uint64_t not_plus;
    std::uint64_t minus;
};
constexpr HorizontalDelta kPlusOne{0, 0};
// A delta of 0 entering the top of every column: row 0 all zero, so that an alignment may
// start at any column of the text.
constexpr HorizontalDelta kZero{1, 0};

// The delta as an addend modulo 2^64: 1, 0 or 2^64 - 1.
inline std::uint64_t delta_addend(std::uint64_t not_plus, std::uint64_t minus) { return 1 - not_plus - minus; }

// One 64-row word of one column. `in` enters below its lowest row; the delta leaving at
// bit `out_bit` is returned. Branch-free: the carries are data, not control.
inline HorizontalDelta advance_word(std::uint64_t& pv, std::uint64_t& mv, std::uint64_t eq, HorizontalDelta in,
                                    unsigned out_bit) {
    const std::uint64_t xv = eq | mv;
    eq |= in.minus;
    // Xh = ((Eq & Pv) + Pv) ^ Pv) | Eq, never formed: Xh | Pv is sum | Pv | Eq, and Pv & Xh
    // is Pv & (~sum | Eq).
    const std::uint64_t eq_pv = eq & pv;
    const std::uint64_t sum = eq_pv + pv;
    std::uint64_t nph = ~mv & (sum | pv | eq);
    std::uint64_t mh = (pv & ~sum) | eq_pv;
    const HorizontalDelta out{(nph >> out_bit) & 1, (mh >> out_bit) & 1};
    nph = (nph << 1) | in.not_plus;
    mh = (mh << 1) | in.minus;
    pv = mh | (~xv & nph);
    mv = ~nph & xv;
    return out;
}

// The pattern's distinct bytes numbered 1, 2, ... in order of first occurrence; 0 stands
// for every byte it lacks, whose mask row is all zero. The mask tables hold only these
// rows, so building one writes no more than it needs.
struct PatternAlphabet {
    std::array<std::uint16_t, 256> row{};
    std::size_t rows = 1;

    explicit PatternAlphabet(std::string_view pattern) {
        for (const char c : pattern) {
            std::uint16_t& r = row[static_cast<unsigned char>(c)];
            if (r == 0) r = static_cast<std::uint16_t>(rows++);
        }
    }
    std::size_t operator[](char c) const { return row[static_cast<unsigned char>(c)]; }
};

// The band of a multi-word kernel: a cell (i, j) (row i of the pattern, column j of the
// text) lies on an alignment of cost at most `bound` only if |j - i| + |delta - (j - i)| <=
// bound, delta = n - m, that is j - delta - half <= i <= j + half. Cells outside it are taken
// to grow by one per step from the band's edge (+1 across the top, +1 down the bottom); those
// are costs of real alignments, so every value stays at or above the true one, and the values
// along an optimal path of cost at most the bound are exact.
//
// The bound starts at the caller's limit and drops to the cost of any alignment the kernel
// sees; `upper`, the least such cost (n at first: m substitutions and delta insertions), is
// what the caller learns when the band was too narrow. A kernel gives up once a cell on the
// diagonal that ends in (m, n) exceeds the bound: an optimal path of cost d <= bound crosses
// that cell's row (or column) at some cell in the band whose value plus its distance from the
// diagonal is at most d, and values change by at most one per step, so the diagonal cell
// would be at most d too.
struct Band {
    std::ptrdiff_t n;
    std::ptrdiff_t m;
    std::ptrdiff_t delta;
    std::ptrdiff_t bound;
    std::ptrdiff_t upper;

    Band(std::size_t text, std::size_t pattern, std::uint64_t limit)
        : n(static_cast<std::ptrdiff_t>(text)),
          m(static_cast<std::ptrdiff_t>(pattern)),
          delta(n - m),
          bound(static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, text))),
          upper(n) {}

    std::ptrdiff_t half() const { return std::max<std::ptrdiff_t>(0, bound - delta) / 2; }
    // An alignment whose cost is `cost`.
    void seen(std::ptrdiff_t cost) {
        upper = std::min(upper, cost);
        bound = std::min(bound, upper);
    }
    // An alignment through (i, j) whose part up to there costs `value`.
    void tighten(std::ptrdiff_t i, std::ptrdiff_t j, std::uint64_t value) {
        seen(static_cast<std::ptrdiff_t>(value) + std::max(n - j, m - i));
    }

    // Giving up at column j of the diagonal, whose cell holds `value` (above the bound, so
    // above the limit): a guess from how fast the values grew so far, which the caller widens
    // the band by, and the least alignment cost seen, this cell's included.
    BandResult beyond(std::uint64_t limit, std::uint64_t value, std::ptrdiff_t j) {
        tighten(j - delta, j, value);
        const auto most = static_cast<std::uint64_t>(upper);
        const double guess = static_cast<double>(value) / static_cast<double>(j) * static_cast<double>(n);
        const std::uint64_t at_most = guess < static_cast<double>(most) ? static_cast<std::uint64_t>(guess) : most;
        return {std::max(limit + 1, at_most), most};
    }
    // The score the pass ended with: the distance if it is within the bound, else at least
    // the cost of the alignment it is.
    BandResult finished(std::uint64_t score) const {
        const auto most = std::min(score, static_cast<std::uint64_t>(upper));
        return {score, most};
    }
};

// A strip pair of the wavefront between two tiles of columns: its registers as words, the
// column where it started, and the value of its bottom row at the last column it computed
// and where it entered the present tile.
struct WavefrontGroup {
    std::uint64_t pv[2][4];
    std::uint64_t mv[2][4];
    std::ptrdiff_t j0;
    std::ptrdiff_t through;
    std::uint64_t value;
    std::uint64_t tile_value;  // the value where it entered the present tile
};

// Per-thread working memory of the multi-word kernels, reused from call to call so that a
// call neither allocates nor faults in fresh pages once the thread has seen its sizes.
// Once it holds more than kRetainedBytes, all of it is given back when the call ends.
class KernelScratch {
public:
    static constexpr std::size_t kRetainedBytes = std::size_t{1} << 20;

    std::uint64_t* words(std::size_t slot, std::size_t count) { return grow(m_words[slot], count); }
    std::uint32_t* offsets(std::size_t count) { return grow(m_offsets, count); }
    WavefrontGroup* groups(std::size_t count) { return grow(m_groups, count); }

    void trim() noexcept {
        std::size_t bytes = m_offsets.capacity() * sizeof(std::uint32_t) + m_groups.capacity() * sizeof(WavefrontGroup);
        for (const auto& w : m_words) bytes += w.capacity() * sizeof(std::uint64_t);
        if (bytes <= kRetainedBytes) return;
        for (auto& w : m_words) std::vector<std::uint64_t>().swap(w);
        std::vector<std::uint32_t>().swap(m_offsets);
        std::vector<WavefrontGroup>().swap(m_groups);
    }

private:
    template <typename T>
    static T* grow(std::vector<T>& v, std::size_t count) {
        if (v.size() < count) v.resize(count);
        return v.data();
    }

    std::array<std::vector<std::uint64_t>, 3> m_words;
    std::vector<std::uint32_t> m_offsets;
    std::vector<WavefrontGroup> m_groups;
};

thread_local KernelScratch kernel_scratch;

// Trims the thread's scratch on every way out of a kernel.
class ScratchLease {
public:
    ScratchLease() = default;
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() { kernel_scratch.trim(); }
    KernelScratch* operator->() const { return &kernel_scratch; }
};

}  // namespace

std::uint64_t levenshtein_myers_single_word(std::string_view text, std::string_view pattern) {
    const std::size_t m = pattern.size();
    // Only the entries the loop reads need clearing, those of the bytes of either string;
    // for short strings that is cheaper than clearing all 256.
    std::uint64_t peq[256];
    if (text.size() + m < 256) {
        for (const char c : text) peq[static_cast<unsigned char>(c)] = 0;
        for (const char c : pattern) peq[static_cast<unsigned char>(c)] = 0;
    } else {
        std::memset(peq, 0, sizeof peq);
    }
    for (std::size_t i = 0; i < m; ++i) peq[static_cast<unsigned char>(pattern[i])] |= std::uint64_t{1} << i;
    const auto out_bit = static_cast<unsigned>(m - 1);
    std::uint64_t pv = ~std::uint64_t{0};
    std::uint64_t mv = 0;
    std::uint64_t score = m;
    for (const char c : text) {
        const HorizontalDelta h = advance_word(pv, mv, peq[static_cast<unsigned char>(c)], kPlusOne, out_bit);
        score += delta_addend(h.not_plus, h.minus);
    }
    return score;
}

namespace {

// One query at a time, one word a column.
void best_stretches_words(std::span<const StretchQuery> queries, std::span<std::uint64_t> best) {
    for (std::size_t k = 0; k < queries.size(); ++k) {
        const auto [text, pattern] = queries[k];
        std::uint64_t peq[256];
        std::memset(peq, 0, sizeof peq);
        for (std::size_t i = 0; i < pattern.size(); ++i)
            peq[static_cast<unsigned char>(pattern[i])] |= std::uint64_t{1} << i;
        const auto out_bit = static_cast<unsigned>(pattern.size() - 1);
        std::uint64_t pv = ~std::uint64_t{0};
        std::uint64_t mv = 0;
        std::uint64_t score = pattern.size();
        std::uint64_t least = score;
        for (const char c : text) {
            const HorizontalDelta h = advance_word(pv, mv, peq[static_cast<unsigned char>(c)], kZero, out_bit);
            score += delta_addend(h.not_plus, h.minus);
            least = std::min(least, score);
        }
        best[k] = least;
    }
}

// Four queries a step, one per 64-bit lane, as advance_word with kZero entering each column.
struct StretchLanes {
    static constexpr std::size_t kAtOnce = 4;
    alignas(32) std::uint64_t peq[256][kAtOnce] = {};
    const char* text[kAtOnce];
    std::size_t length[kAtOnce];
    __m256i shift;  // the bit of each lane's last pattern row
    __m256i lengths;
    __m256i pv;
    __m256i mv;
    __m256i score;
    __m256i least;

    // Column j; unless every lane's text reaches it, a lane whose text has ended keeps what
    // it holds.
    template <bool EveryLaneLive>
    __attribute__((target(KV_TARGET_AVX2), always_inline)) inline void step(std::size_t j) {
        std::uint64_t eq_lane[kAtOnce];
        for (std::size_t l = 0; l < kAtOnce; ++l) {
            const std::size_t byte = EveryLaneLive || j < length[l] ? static_cast<unsigned char>(text[l][j]) : 0;
            eq_lane[l] = peq[byte][l];
        }
        const __m256i one = _mm256_set1_epi64x(1);
        const __m256i eq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(eq_lane));
        const __m256i xv = _mm256_or_si256(eq, mv);
        const __m256i eq_pv = _mm256_and_si256(eq, pv);
        const __m256i sum = _mm256_add_epi64(eq_pv, pv);
        __m256i nph = _mm256_andnot_si256(mv, _mm256_or_si256(sum, _mm256_or_si256(pv, eq)));
        __m256i mh = _mm256_or_si256(_mm256_andnot_si256(sum, pv), eq_pv);
        const __m256i not_plus = _mm256_and_si256(_mm256_srlv_epi64(nph, shift), one);
        const __m256i minus = _mm256_and_si256(_mm256_srlv_epi64(mh, shift), one);
        nph = _mm256_or_si256(_mm256_slli_epi64(nph, 1), one);
        mh = _mm256_slli_epi64(mh, 1);
        __m256i next_pv = _mm256_or_si256(mh, _mm256_andnot_si256(xv, nph));
        __m256i next_mv = _mm256_andnot_si256(nph, xv);
        __m256i next_score = _mm256_sub_epi64(_mm256_add_epi64(score, one), _mm256_add_epi64(not_plus, minus));
        if constexpr (!EveryLaneLive) {
            const __m256i live = _mm256_cmpgt_epi64(lengths, _mm256_set1_epi64x(static_cast<long long>(j)));
            next_pv = _mm256_blendv_epi8(pv, next_pv, live);
            next_mv = _mm256_blendv_epi8(mv, next_mv, live);
            next_score = _mm256_blendv_epi8(score, next_score, live);
        }
        pv = next_pv;
        mv = next_mv;
        score = next_score;
        least = _mm256_blendv_epi8(least, score, _mm256_cmpgt_epi64(least, score));
    }
};

// Two groups of lanes a step, so that two dependency chains are in flight. Lanes past the last
// query repeat the first of the step, and their results are dropped.
__attribute__((target(KV_TARGET_AVX2))) void best_stretches_avx2(std::span<const StretchQuery> queries,
                                                                 std::span<std::uint64_t> best) {
    constexpr std::size_t kAtOnce = StretchLanes::kAtOnce;
    constexpr std::size_t kGroups = 2;
    for (std::size_t first = 0; first < queries.size(); first += kGroups * kAtOnce) {
        StretchLanes lanes[kGroups];
        std::size_t longest = 0;
        std::size_t shortest = ~std::size_t{0};
        for (std::size_t g = 0; g < kGroups; ++g) {
            alignas(32) std::uint64_t out_bit[kAtOnce];
            alignas(32) std::uint64_t length[kAtOnce];
            for (std::size_t l = 0; l < kAtOnce; ++l) {
                const std::size_t k = first + g * kAtOnce + l;
                const StretchQuery& q = queries[k < queries.size() ? k : first];
                for (std::size_t i = 0; i < q.pattern.size(); ++i)
                    lanes[g].peq[static_cast<unsigned char>(q.pattern[i])][l] |= std::uint64_t{1} << i;
                out_bit[l] = q.pattern.size() - 1;
                length[l] = q.text.size();
                lanes[g].text[l] = q.text.data();
                lanes[g].length[l] = q.text.size();
                longest = std::max(longest, q.text.size());
                shortest = std::min(shortest, q.text.size());
            }
            lanes[g].shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(out_bit));
            lanes[g].lengths = _mm256_load_si256(reinterpret_cast<const __m256i*>(length));
            lanes[g].pv = _mm256_set1_epi64x(-1);
            lanes[g].mv = _mm256_setzero_si256();
            // Each score starts at its pattern's length, the distance to the empty stretch.
            lanes[g].score = _mm256_add_epi64(lanes[g].shift, _mm256_set1_epi64x(1));
            lanes[g].least = lanes[g].score;
        }
        std::size_t j = 0;
        for (; j < shortest; ++j) {
            lanes[0].step<true>(j);
            lanes[1].step<true>(j);
        }
        for (; j < longest; ++j) {
            lanes[0].step<false>(j);
            lanes[1].step<false>(j);
        }
        for (std::size_t g = 0; g < kGroups; ++g) {
            alignas(32) std::uint64_t least[kAtOnce];
            _mm256_store_si256(reinterpret_cast<__m256i*>(least), lanes[g].least);
            for (std::size_t l = 0; l < kAtOnce; ++l)
                if (const std::size_t k = first + g * kAtOnce + l; k < queries.size()) best[k] = least[l];
        }
    }
}

}  // namespace

void levenshtein_myers_best_stretches_built(ScanBuild build, std::span<const StretchQuery> queries,
                                            std::span<std::uint64_t> best) {
    KV_ASSERT(best.size() >= queries.size());
    for (const StretchQuery& q : queries) KV_ASSERT(!q.pattern.empty() && q.pattern.size() <= kWordBits);
    if (build == ScanBuild::avx2) best_stretches_avx2(queries, best);
    else best_stretches_words(queries, best);
}

void levenshtein_myers_best_stretches(std::span<const StretchQuery> queries, std::span<std::uint64_t> best) {
    levenshtein_myers_best_stretches_built(
        cpu_supports_target<KV_TARGET_AVX2>() ? ScanBuild::avx2 : ScanBuild::words, queries, best);
}

namespace {

// Byte offset of the first difference within two equal words loaded from memory, and of the
// last one counted from the end.
inline std::size_t first_differing_byte(std::uint64_t x) {
    return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(x)
                                                                               : std::countl_zero(x)) / 8;
}
inline std::size_t last_differing_byte(std::uint64_t x) {
    return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countl_zero(x)
                                                                               : std::countr_zero(x)) / 8;
}

inline std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// From byte `done` on, a word at a time, then byte by byte.
std::size_t prefix_from(const char* a, const char* b, std::size_t n, std::size_t done) {
    for (; done + 8 <= n; done += 8)
        if (const std::uint64_t x = load_word(a + done) ^ load_word(b + done)) return done + first_differing_byte(x);
    while (done < n && a[done] == b[done]) ++done;
    return done;
}

// The same from the ends: a and b point past their last bytes.
std::size_t suffix_from(const char* a, const char* b, std::size_t n, std::size_t done) {
    for (; done + 8 <= n; done += 8)
        if (const std::uint64_t x = load_word(a - done - 8) ^ load_word(b - done - 8))
            return done + last_differing_byte(x);
    while (done < n && a[-1 - static_cast<std::ptrdiff_t>(done)] == b[-1 - static_cast<std::ptrdiff_t>(done)]) ++done;
    return done;
}

// The mask of the bytes of two 32-byte blocks that are equal, bit k for byte k.
__attribute__((target(KV_TARGET_AVX2), always_inline)) inline std::uint32_t equal_bytes(const char* a,
                                                                                         const char* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
}

__attribute__((target(KV_TARGET_AVX2))) std::size_t prefix_avx2(const char* a, const char* b, std::size_t n) {
    std::size_t done = 0;
    // Two blocks a step: one test for both while they agree.
    for (; done + 64 <= n; done += 64) {
        const std::uint32_t low = equal_bytes(a + done, b + done);
        const std::uint32_t high = equal_bytes(a + done + 32, b + done + 32);
        if ((low & high) != ~std::uint32_t{0}) {
            if (low != ~std::uint32_t{0}) return done + static_cast<std::size_t>(std::countr_one(low));
            return done + 32 + static_cast<std::size_t>(std::countr_one(high));
        }
    }
    for (; done + 32 <= n; done += 32)
        if (const std::uint32_t eq = equal_bytes(a + done, b + done); eq != ~std::uint32_t{0})
            return done + static_cast<std::size_t>(std::countr_one(eq));
    return prefix_from(a, b, n, done);
}

__attribute__((target(KV_TARGET_AVX2))) std::size_t suffix_avx2(const char* a, const char* b, std::size_t n) {
    std::size_t done = 0;
    for (; done + 64 <= n; done += 64) {
        const std::uint32_t high = equal_bytes(a - done - 32, b - done - 32);
        const std::uint32_t low = equal_bytes(a - done - 64, b - done - 64);
        if ((low & high) != ~std::uint32_t{0}) {
            if (high != ~std::uint32_t{0}) return done + static_cast<std::size_t>(std::countl_one(high));
            return done + 32 + static_cast<std::size_t>(std::countl_one(low));
        }
    }
    for (; done + 32 <= n; done += 32)
        if (const std::uint32_t eq = equal_bytes(a - done - 32, b - done - 32); eq != ~std::uint32_t{0})
            return done + static_cast<std::size_t>(std::countl_one(eq));
    return suffix_from(a, b, n, done);
}

}  // namespace

std::size_t shared_prefix_built(ScanBuild build, std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0;
    return build == ScanBuild::avx2 ? prefix_avx2(a.data(), b.data(), n) : prefix_from(a.data(), b.data(), n, 0);
}

std::size_t shared_suffix_built(ScanBuild build, std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0;
    const char* a_end = a.data() + a.size();
    const char* b_end = b.data() + b.size();
    return build == ScanBuild::avx2 ? suffix_avx2(a_end, b_end, n) : suffix_from(a_end, b_end, n, 0);
}

std::size_t shared_prefix(std::string_view a, std::string_view b) {
    return shared_prefix_built(cpu_supports_target<KV_TARGET_AVX2>() ? ScanBuild::avx2 : ScanBuild::words,
                               a, b);
}

std::size_t shared_suffix(std::string_view a, std::string_view b) {
    return shared_suffix_built(cpu_supports_target<KV_TARGET_AVX2>() ? ScanBuild::avx2 : ScanBuild::words,
                               a, b);
}

// The same with Eq found by comparing the text byte against the whole pattern, held in two
// registers: no table to clear and fill, which is most of the cost of a short call. The
// buffer's zero padding may set Eq bits above m - 1; those only ever carry upward and never
// reach the score bit.
__attribute__((target(KV_TARGET_AVX2))) std::uint64_t levenshtein_myers_single_word_avx2(std::string_view text,
                                                                                         std::string_view pattern) {
    const std::size_t m = pattern.size();
    alignas(32) unsigned char held[kWordBits] = {};
    std::memcpy(held, pattern.data(), m);
    const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(held));
    const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(held + 32));
    const auto out_bit = static_cast<unsigned>(m - 1);
    std::uint64_t pv = ~std::uint64_t{0};
    std::uint64_t mv = 0;
    std::uint64_t score = m;
    for (const char c : text) {
        const __m256i byte = _mm256_set1_epi8(c);
        const auto eq_low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(byte, low)));
        const auto eq_high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(byte, high)));
        const std::uint64_t eq = eq_low | (std::uint64_t{eq_high} << 32);
        const HorizontalDelta h = advance_word(pv, mv, eq, kPlusOne, out_bit);
        score += delta_addend(h.not_plus, h.minus);
    }
    return score;
}

namespace {

// The blocks of the pattern that meet the band, in a ring of `slots` (a block leaves before
// the one `slots` below it enters): their match masks, rows of the table numbered in the
// order their bytes are first met (row 0 for every byte not met), and their vertical deltas.
// A block's masks are laid when it enters and cleared when it leaves, so a narrow band costs
// nothing for the pattern beyond it.
class BandBlocks {
public:
    BandBlocks(std::string_view pattern, std::size_t slots)
        : m_pattern(pattern), m_slots(slots), m_table(m_scratch->words(0, slots)),
          pv(m_scratch->words(1, slots)), mv(m_scratch->words(2, slots)) {
        std::fill(m_table, m_table + slots, std::uint64_t{0});
    }

    // The masks of the present column's text byte, one word per slot.
    const std::uint64_t* masks(char c) const { return m_table + m_row[static_cast<unsigned char>(c)] * m_slots; }

    void enter(std::size_t block, std::size_t slot) {
        const std::size_t end = std::min(m_pattern.size(), (block + 1) * kWordBits);
        for (std::size_t i = block * kWordBits; i < end; ++i) {
            std::uint16_t& row = m_row[static_cast<unsigned char>(m_pattern[i])];
            if (row == 0) {
                row = static_cast<std::uint16_t>(m_rows++);
                m_table = m_scratch->words(0, checked_size_mul(m_rows, m_slots));
                std::fill(m_table + row * m_slots, m_table + m_rows * m_slots, std::uint64_t{0});
            }
            m_table[row * m_slots + slot] |= std::uint64_t{1} << (i % kWordBits);
        }
        pv[slot] = ~std::uint64_t{0};
        mv[slot] = 0;
    }

    void leave(std::size_t block, std::size_t slot) {
        const std::size_t end = std::min(m_pattern.size(), (block + 1) * kWordBits);
        for (std::size_t i = block * kWordBits; i < end; ++i)
            m_table[m_row[static_cast<unsigned char>(m_pattern[i])] * m_slots + slot] = 0;
    }

private:
    ScratchLease m_scratch;
    std::string_view m_pattern;
    std::size_t m_slots;
    std::array<std::uint16_t, 256> m_row{};
    std::size_t m_rows = 1;
    std::uint64_t* m_table;  // [row][slot]

public:
    std::uint64_t* pv;
    std::uint64_t* mv;
};

}  // namespace

BandResult levenshtein_myers_blocked(std::string_view text, std::string_view pattern, std::uint64_t limit) {
    // Block b holds pattern rows 64 b + 1 .. 64 b + 64; only blocks lo..hi meet the band, at
    // most limit + 1 rows tall.
    Band band(text.size(), pattern.size(), limit);
    const std::size_t m = pattern.size();
    const std::size_t blocks = (m + kWordBits - 1) / kWordBits;
    const std::size_t slots = std::min(blocks, static_cast<std::size_t>(band.bound) / kWordBits + 2);
    BandBlocks ring(pattern, slots);
    const auto rows = static_cast<std::ptrdiff_t>(m);
    const std::size_t last = blocks - 1;
    const auto last_bit = static_cast<unsigned>((m - 1) % kWordBits);
    const std::uint64_t last_mask = ~std::uint64_t{0} >> (kWordBits - 1 - last_bit);
    const auto block_of = [](std::ptrdiff_t row) { return static_cast<std::size_t>(row - 1) / kWordBits; };
    const auto bottom_of = [&](std::size_t b) { return std::min(static_cast<std::ptrdiff_t>((b + 1) * kWordBits), rows); };
    const auto next_slot = [slots](std::size_t slot) { return slot + 1 == slots ? 0 : slot + 1; };
    // The value of row `row` at this column, from the bottom of block hi up.
    const auto value_at = [&](std::ptrdiff_t row, std::size_t lo, std::size_t lo_slot, std::size_t hi,
                              std::uint64_t bottom_value) {
        const std::size_t first = block_of(row);
        const auto bit = static_cast<unsigned>((row - 1) % static_cast<std::ptrdiff_t>(kWordBits));
        std::uint64_t value = bottom_value;
        std::size_t slot = (lo_slot + (first - lo)) % slots;
        for (std::size_t b = first; b <= hi; ++b, slot = next_slot(slot)) {
            std::uint64_t below = b == last ? last_mask : ~std::uint64_t{0};
            if (b == first) below &= bit + 1 == kWordBits ? 0 : ~std::uint64_t{0} << (bit + 1);
            value += static_cast<std::uint64_t>(std::popcount(ring.mv[slot] & below));
            value -= static_cast<std::uint64_t>(std::popcount(ring.pv[slot] & below));
        }
        return value;
    };
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t lo_slot = 0;
    std::size_t hi_slot = 0;
    ring.enter(0, 0);
    auto score = static_cast<std::uint64_t>(bottom_of(0));  // the bottom of block hi, column 0
    for (std::ptrdiff_t j = 1; j <= band.n; ++j) {
        const std::ptrdiff_t half = band.half();
        const std::ptrdiff_t top = j - band.delta - half;
        // A narrower band may drop blocks that never entered, and pass over some below.
        for (const std::size_t want = top > 1 ? block_of(top) : 0; lo < want; ++lo) {
            if (lo <= hi) ring.leave(lo, lo_slot);
            lo_slot = next_slot(lo_slot);
        }
        // A block entering below starts as +1 per row down from the one above.
        for (const std::size_t want = block_of(std::min(rows, j + half)); hi < want;) {
            ++hi;
            hi_slot = next_slot(hi_slot);
            if (hi >= lo) ring.enter(hi, hi_slot);
            score += static_cast<std::uint64_t>(bottom_of(hi) - bottom_of(hi - 1));
        }
        const std::uint64_t* eq = ring.masks(text[static_cast<std::size_t>(j - 1)]);
        HorizontalDelta h = kPlusOne;
        std::size_t slot = lo_slot;
        for (std::size_t b = lo; b < hi; ++b, slot = next_slot(slot))
            h = advance_word(ring.pv[slot], ring.mv[slot], eq[slot], h, kWordBits - 1);
        h = advance_word(ring.pv[slot], ring.mv[slot], eq[slot], h, hi == last ? last_bit : kWordBits - 1);
        score += delta_addend(h.not_plus, h.minus);
        if ((j & (j < kEarlyColumns ? kEarlyCheckColumns - 1 : kCheckColumns - 1)) == 0 && j > band.delta) {
            const std::ptrdiff_t row = j - band.delta;  // on the diagonal that ends in (m, n)
            const std::uint64_t value = value_at(row, lo, lo_slot, hi, score);
            if (static_cast<std::ptrdiff_t>(value) > band.bound) return band.beyond(limit, value, j);
            band.tighten(row, j, value);
        }
    }
    return band.finished(score);
}

namespace {

// ---- The AVX2 wavefront ----------------------------------------------------------------
//
// Rows are grouped in strips of 256, four words, one per 64-bit lane of a register; strip s
// covers global rows 256 s + 1 .. 256 s + 256 below the DP's row 0. The pattern is laid at
// the bottom of the last strip, so the score row is always bit 63 of lane 3; the P rows
// above it (P < 256, all in strip 0) are padding whose Eq bits are 0 and whose vertical
// deltas start at 0: each keeps the value j in column j, so the first pattern row sees the
// same row 0 as without them.
//
// Skew: at step t lane l works on column t - l, taking its carry from lane l - 1's work of
// step t - 1 by a one-lane rotation; lane 0 reads the carry leaving the strip above at
// column t from a per-column array, and the rotation brings lane 3's carry (column t - 3)
// to lane 0, from where it is written back into the same array for the strip below. Two
// strips run kLag steps apart, so two independent dependency chains are in flight.
//
// Band (see Band above): strip pairs (groups) compute only columns J0..J1 that cover the band
// for their rows. Cells left of J0 are taken to grow by one per row from the bottom of the
// group above, cells right of J1 by one per column (what the array holds where no strip
// wrote).
//
// Tiles: the columns are taken kTileColumns at a time, each group running across the tile
// before the one below, so the carry array covers one tile and every group keeps its
// registers and the value of its bottom row from one tile to the next. The groups that meet
// a tile span its width and the band's height, so they and their match masks take slots of a
// ring, laid as a group starts: a narrow band over a long pattern keeps no masks for the rest.

constexpr std::size_t kLanes = 4;
constexpr std::size_t kStripRows = kLanes * kWordBits;
// The skew reaches three columns beyond either end of a strip's range.
constexpr std::size_t kColumnPad = 4;
// Steps between the two strips of a pair: the lower one reads carries the upper one wrote
// at least a step before.
constexpr std::ptrdiff_t kLag = 4;

constexpr std::ptrdiff_t kTileColumns = 4096;

struct WavefrontPlan {
    std::string_view text;
    std::string_view pattern;
    std::size_t strips;
    std::size_t pad_rows;
    const PatternAlphabet* alphabet;
    std::size_t ring;               // slots for the groups that meet the band at once
    std::uint64_t* masks;           // [slot][strip of the group][row][lane]
    std::size_t strip_words;        // words of one strip's masks
    std::uint32_t* offsets;         // [tile column + kColumnPad]: byte offset of its row in a strip's masks
    std::uint64_t* carry_p;         // [tile column + kColumnPad]: the horizontal delta leaving the strip above,
                                    // as not_plus and minus words
    std::uint64_t* carry_m;
    WavefrontGroup* groups;         // [slot]
    std::uint64_t limit;

    // Lays the masks of group g's strips in its slot, as the group starts.
    void lay_masks(std::size_t g) const {
        std::uint64_t* slot = masks + g % ring * 2 * strip_words;
        std::fill(slot, slot + 2 * strip_words, std::uint64_t{0});
        const std::size_t first_row = 2 * g * kStripRows;
        const std::size_t from = first_row > pad_rows ? first_row - pad_rows : 0;
        const std::size_t to = std::min(pattern.size(), first_row + 2 * kStripRows - pad_rows);
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t row = pad_rows + i - first_row;
            const std::size_t word = row / kStripRows * strip_words + (*alphabet)[pattern[i]] * kLanes +
                                     row / kWordBits % kLanes;
            slot[word] |= std::uint64_t{1} << (row % kWordBits);
        }
    }
};

#define KV_AVX2_INLINE __attribute__((target(KV_TARGET_AVX2), always_inline)) inline

struct StripState {
    __m256i pv;
    __m256i mv;
    __m256i np;  // the last step's leaving carries, rotated up one lane
    __m256i nm;
};

struct StripInputs {
    const unsigned char* masks;
    const std::uint32_t* offsets;
    std::uint64_t* carry_p;
    std::uint64_t* carry_m;
};

KV_AVX2_INLINE __m256i load_words(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// One step of a strip: lane l on column t - l. An edge step (the first and last three of
// a strip) leaves the lanes outside columns j0..j1 as they were and writes only a carry
// that belongs to the range.
template <bool Edge>
KV_AVX2_INLINE void strip_step(StripState& s, const StripInputs& in, std::ptrdiff_t t, std::ptrdiff_t j0,
                               std::ptrdiff_t j1) {
    const std::uint32_t* off = in.offsets + kColumnPad;
    __m256i eq = load_words(in.masks + off[t]);
    eq = _mm256_blend_epi32(eq, load_words(in.masks + off[t - 1]), 0x0C);
    eq = _mm256_blend_epi32(eq, load_words(in.masks + off[t - 2]), 0x30);
    eq = _mm256_blend_epi32(eq, load_words(in.masks + off[t - 3]), 0xC0);
    std::uint64_t* cp = in.carry_p + kColumnPad;
    std::uint64_t* cm = in.carry_m + kColumnPad;
    const __m256i np_in = _mm256_blend_epi32(
        s.np, _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cp + t))), 0x03);
    const __m256i m_in = _mm256_blend_epi32(
        s.nm, _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cm + t))), 0x03);

    const __m256i xv = _mm256_or_si256(eq, s.mv);
    eq = _mm256_or_si256(eq, m_in);
    const __m256i eq_pv = _mm256_and_si256(eq, s.pv);
    const __m256i sum = _mm256_add_epi64(eq_pv, s.pv);
    __m256i nph = _mm256_andnot_si256(s.mv, _mm256_or_si256(sum, _mm256_or_si256(s.pv, eq)));
    __m256i mh = _mm256_or_si256(_mm256_andnot_si256(sum, s.pv), eq_pv);
    const __m256i np_out = _mm256_srli_epi64(nph, 63);
    const __m256i m_out = _mm256_srli_epi64(mh, 63);
    nph = _mm256_or_si256(_mm256_slli_epi64(nph, 1), np_in);
    mh = _mm256_or_si256(_mm256_slli_epi64(mh, 1), m_in);
    const __m256i pv = _mm256_or_si256(mh, _mm256_andnot_si256(xv, nph));
    const __m256i mv = _mm256_andnot_si256(nph, xv);

    s.np = _mm256_permute4x64_epi64(np_out, 0x93);
    s.nm = _mm256_permute4x64_epi64(m_out, 0x93);
    if constexpr (Edge) {
        const __m256i column = _mm256_sub_epi64(_mm256_set1_epi64x(t), _mm256_setr_epi64x(0, 1, 2, 3));
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(j0), column),
                                                _mm256_cmpgt_epi64(column, _mm256_set1_epi64x(j1)));
        s.pv = _mm256_blendv_epi8(pv, s.pv, outside);
        s.mv = _mm256_blendv_epi8(mv, s.mv, outside);
        if (t - 3 < j0 || t - 3 > j1) return;
    } else {
        s.pv = pv;
        s.mv = mv;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cp + t - 3), _mm256_castsi256_si128(s.np));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cm + t - 3), _mm256_castsi256_si128(s.nm));
}

// The steps where every strip of the group is inside its range, g to j1. The states are
// copied into plain locals for the loop: held in an array, they are stored back to memory
// at every step.
template <std::size_t K>
KV_AVX2_INLINE std::ptrdiff_t run_full_steps(const StripInputs (&in)[K], StripState (&s)[K], std::ptrdiff_t g,
                                             std::ptrdiff_t j1) {
    static_assert(K == 1 || K == 2);
    StripState upper = s[0];
    const StripInputs upper_in = in[0];
    if constexpr (K == 1) {
        for (; g <= j1; ++g) strip_step<false>(upper, upper_in, g, 0, 0);
    } else {
        StripState lower = s[1];
        const StripInputs lower_in = in[1];
        for (; g <= j1; ++g) {
            strip_step<false>(upper, upper_in, g, 0, 0);
            strip_step<false>(lower, lower_in, g - kLag, 0, 0);
        }
        s[1] = lower;
    }
    s[0] = upper;
    return g;
}

// Runs K consecutive strips over columns j0..j1, strip k kLag steps behind strip k - 1, from
// the vertical deltas in s at column j0 - 1 to those at column j1.
template <std::size_t K>
KV_AVX2_INLINE void run_strip_group(const StripInputs (&in)[K], StripState (&s)[K], std::ptrdiff_t j0,
                                    std::ptrdiff_t j1) {
    constexpr auto lag_total = static_cast<std::ptrdiff_t>(K - 1) * kLag;
    for (std::size_t k = 0; k < K; ++k) s[k].np = s[k].nm = _mm256_setzero_si256();
    const std::ptrdiff_t last = j1 + 3 + lag_total;
    const std::ptrdiff_t all_full_from = j0 + 3 + lag_total;
    std::ptrdiff_t g = j0;
    while (g <= last) {
        if (g >= all_full_from && g <= j1) {
            g = run_full_steps<K>(in, s, g, j1);
            continue;
        }
        for (std::size_t k = 0; k < K; ++k) {
            const std::ptrdiff_t t = g - static_cast<std::ptrdiff_t>(k) * kLag;
            if (t < j0 || t > j1 + 3) continue;
            if (t >= j0 + 3 && t <= j1) strip_step<false>(s[k], in[k], t, j0, j1);
            else strip_step<true>(s[k], in[k], t, j0, j1);
        }
        ++g;
    }
}

// One group over the tile columns j0..j1, its registers loaded from and stored back to `group`.
template <std::size_t K>
KV_AVX2_INLINE void run_group_in_tile(const StripInputs (&in)[K], WavefrontGroup& group, std::ptrdiff_t j0,
                                      std::ptrdiff_t j1) {
    StripState s[K];
    for (std::size_t k = 0; k < K; ++k) {
        s[k].pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.pv[k]));
        s[k].mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.mv[k]));
    }
    run_strip_group<K>(in, s, j0, j1);
    for (std::size_t k = 0; k < K; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(group.pv[k]), s[k].pv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(group.mv[k]), s[k].mv);
    }
}

KV_AVX2_INLINE BandResult run_wavefront(const WavefrontPlan& plan) {
    Band band(plan.text.size(), plan.pattern.size(), plan.limit);
    const std::ptrdiff_t n = band.n;
    const auto pad = static_cast<std::ptrdiff_t>(plan.pad_rows);
    const auto strip_rows = static_cast<std::ptrdiff_t>(kStripRows);
    const std::size_t group_count = (plan.strips + 1) / 2;
    const auto strips_of = [&](std::size_t g) { return plan.strips - 2 * g >= 2 ? std::size_t{2} : std::size_t{1}; };
    // Pattern rows: the first of group g, and its bottom one.
    const auto top_of = [&](std::size_t g) {
        return std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(2 * g) * strip_rows + 1 - pad);
    };
    const auto bottom_of = [&](std::size_t g) {
        return static_cast<std::ptrdiff_t>(2 * g + strips_of(g)) * strip_rows - pad;
    };
    const std::uint64_t* cp = plan.carry_p + kColumnPad;
    const std::uint64_t* cm = plan.carry_m + kColumnPad;
    const std::size_t row_bytes = kLanes * sizeof(std::uint64_t);

    // Initial vertical deltas: +1 on pattern rows, 0 on the padding of strip 0.
    __m256i first_pv;
    {
        std::uint64_t lanes[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::ptrdiff_t low = static_cast<std::ptrdiff_t>(l * kWordBits);
            const std::ptrdiff_t skip = std::clamp<std::ptrdiff_t>(pad - low, 0, 64);
            lanes[l] = skip == 64 ? 0 : ~std::uint64_t{0} << skip;
        }
        first_pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    const __m256i all_pv = _mm256_set1_epi64x(-1);
    std::size_t first = 0;    // the groups above it are done
    std::size_t started = 0;  // the groups above it have started
    for (std::ptrdiff_t a = 1; a <= n; a += kTileColumns) {
        // Tile columns 1..width are columns a..b; the arrays run from tile column -kColumnPad.
        const std::ptrdiff_t b = std::min(n, a + kTileColumns - 1);
        const std::ptrdiff_t shift = a - 1;
        const auto pad_columns = static_cast<std::ptrdiff_t>(kColumnPad);
        const std::ptrdiff_t slots = b - shift + 1 + 2 * pad_columns;
        // Text columns a - kColumnPad .. b + kColumnPad; those outside 1..n match nothing.
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(1, a - pad_columns);
        const std::ptrdiff_t to = std::min(n, b + pad_columns);
        const std::ptrdiff_t first_slot = from - shift + pad_columns;
        const std::ptrdiff_t last_slot = to - shift + pad_columns;
        std::fill(plan.offsets, plan.offsets + first_slot, std::uint32_t{0});
        for (std::ptrdiff_t i = first_slot; i <= last_slot; ++i)
            plan.offsets[i] = static_cast<std::uint32_t>(
                (*plan.alphabet)[plan.text[static_cast<std::size_t>(i - first_slot + from - 1)]] * row_bytes);
        std::fill(plan.offsets + last_slot + 1, plan.offsets + slots, std::uint32_t{0});
        // Row 0 of the DP, and the value past every strip's reach: +1 per column.
        std::fill(plan.carry_p, plan.carry_p + slots, std::uint64_t{0});
        std::fill(plan.carry_m, plan.carry_m + slots, std::uint64_t{0});
        std::ptrdiff_t reach = 0;  // never short of a group above: the array past it must still read +1
        for (std::size_t g = first; g < group_count; ++g) {
            WavefrontGroup& group = plan.groups[g % plan.ring];
            if (g == started) {
                const std::ptrdiff_t j0 = std::max<std::ptrdiff_t>(1, top_of(g) - band.half());
                if (j0 > b) break;  // nor do the groups below start in this tile
                // The slot is free: the live groups first..g and the one above fit the ring.
                KV_ASSERT(g + 1 < first + plan.ring || g < plan.ring);
                ++started;
                plan.lay_masks(g);
                // Start as +1 per row down from the bottom of the group above at column j0 - 1.
                std::uint64_t above = 0;
                std::ptrdiff_t above_bottom = 0;
                if (g > 0) {
                    const WavefrontGroup& prev = plan.groups[(g - 1) % plan.ring];
                    above = prev.value;
                    if (j0 - 1 >= prev.through) {
                        above += static_cast<std::uint64_t>(j0 - 1 - prev.through);
                    } else {
                        // prev ran through this tile from column max(a, prev.j0).
                        above = prev.tile_value;
                        for (std::ptrdiff_t c = std::max(a, prev.j0); c < j0; ++c)
                            above += delta_addend(cp[c - shift], cm[c - shift]);
                    }
                    above_bottom = bottom_of(g - 1);
                }
                group.j0 = j0;
                group.through = j0 - 1;
                group.value = above + static_cast<std::uint64_t>(bottom_of(g) - above_bottom);
                for (std::size_t k = 0; k < 2; ++k) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(group.pv[k]), g == 0 && k == 0 ? first_pv : all_pv);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(group.mv[k]), _mm256_setzero_si256());
                }
            }
            const std::ptrdiff_t bottom = bottom_of(g);
            const std::ptrdiff_t j1 = std::max(reach, std::min(n, bottom + band.delta + band.half()));
            const std::ptrdiff_t lo = std::max(a, group.j0);
            const std::ptrdiff_t hi = std::min(b, j1);
            if (hi < lo) {
                if (g == first) ++first;  // done
                continue;
            }
            const auto input = [&](std::size_t k) {
                const std::uint64_t* masks = plan.masks + (g % plan.ring * 2 + k) * plan.strip_words;
                return StripInputs{reinterpret_cast<const unsigned char*>(masks), plan.offsets, plan.carry_p,
                                   plan.carry_m};
            };
            if (strips_of(g) == 2) {
                const StripInputs in[2] = {input(0), input(1)};
                run_group_in_tile<2>(in, group, lo - shift, hi - shift);
            } else {
                const StripInputs in[1] = {input(0)};
                run_group_in_tile<1>(in, group, lo - shift, hi - shift);
            }
            reach = std::max(reach, hi);
            // Along the bottom row: each cell bounds the distance, and the one on the diagonal
            // that ends in (m, n) may show that the limit is too small. Up to that cell the rest
            // costs at most n - c, past it the rows left.
            const std::ptrdiff_t diagonal = bottom + band.delta;
            group.tile_value = group.value;
            std::uint64_t value = group.value;
            group.through = hi;
            if (g + 1 == group_count) {
                // The score row: only its value is wanted.
                std::uint64_t leaving = 0;
                for (std::ptrdiff_t c = lo; c <= hi; ++c) leaving += cp[c - shift] + cm[c - shift];
                group.value = value + static_cast<std::uint64_t>(hi - lo + 1) - leaving;
                continue;
            }
            std::ptrdiff_t best = band.upper;
            std::ptrdiff_t c = lo;
            for (const std::ptrdiff_t end = std::min(hi, diagonal); c <= end; ++c) {
                value += delta_addend(cp[c - shift], cm[c - shift]);
                best = std::min(best, static_cast<std::ptrdiff_t>(value) + (n - c));
            }
            if (c == diagonal + 1 && static_cast<std::ptrdiff_t>(value) > band.bound) {
                band.seen(best);
                return band.beyond(plan.limit, value, diagonal);
            }
            if (c <= hi) {
                std::uint64_t least = ~std::uint64_t{0};
                for (; c <= hi; ++c) {
                    value += delta_addend(cp[c - shift], cm[c - shift]);
                    least = std::min(least, value);
                }
                best = std::min(best, static_cast<std::ptrdiff_t>(least) + (band.m - bottom));
            }
            band.seen(best);
            group.value = value;
        }
    }
    return band.finished(plan.groups[(group_count - 1) % plan.ring].value);
}

// The same steps, compiled twice. The second build's bit logic fuses into three-input
// instructions and its 32 registers hold what the first spills; the words are the same.
__attribute__((target(KV_TARGET_AVX2))) BandResult run_wavefront_avx2(const WavefrontPlan& plan) {
    return run_wavefront(plan);
}

__attribute__((target(KV_TARGET_AVX512VL))) BandResult run_wavefront_avx512vl(const WavefrontPlan& plan) {
    return run_wavefront(plan);
}

}  // namespace

BandResult levenshtein_myers_wavefront_built(WavefrontBuild build, std::string_view text, std::string_view pattern,
                                            std::uint64_t limit) {
    const std::size_t m = pattern.size();
    const std::size_t strips = (m + kStripRows - 1) / kStripRows;
    const std::size_t group_count = (strips + 1) / 2;
    // In a tile the live groups span its columns and the band's height, in rows; one slot
    // more holds the group above the newest.
    const std::size_t band_rows = static_cast<std::size_t>(std::min<std::uint64_t>(limit, text.size()));
    const std::size_t ring =
        std::min(group_count, (static_cast<std::size_t>(kTileColumns) + band_rows) / (2 * kStripRows) + 4);
    const PatternAlphabet alphabet(pattern);
    ScratchLease scratch;
    const std::size_t strip_words = checked_size_mul(alphabet.rows, kLanes);
    const auto columns = static_cast<std::size_t>(kTileColumns) + 1 + 2 * kColumnPad;
    std::uint64_t* masks = scratch->words(0, checked_size_mul(2 * ring, strip_words));
    std::uint64_t* carry_p = scratch->words(1, columns);
    std::uint64_t* carry_m = scratch->words(2, columns);
    std::uint32_t* offsets = scratch->offsets(columns);
    WavefrontGroup* groups = scratch->groups(ring);
    const std::size_t pad_rows = strips * kStripRows - m;
    const WavefrontPlan plan{text,  pattern, strips, pad_rows, &alphabet, ring, masks, strip_words, offsets,
                             carry_p, carry_m, groups, limit};
    return build == WavefrontBuild::avx512vl ? run_wavefront_avx512vl(plan) : run_wavefront_avx2(plan);
}

BandResult levenshtein_myers_wavefront(std::string_view text, std::string_view pattern, std::uint64_t limit) {
    const WavefrontBuild build =
        cpu_supports_target<KV_TARGET_AVX512VL>() ? WavefrontBuild::avx512vl : WavefrontBuild::avx2;
    return levenshtein_myers_wavefront_built(build, text, pattern, limit);
}

}  // namespace kelvarin
