#include "lib/levenshtein_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "binding/arith.hpp"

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

// A horizontal delta crossing a word boundary, as two 0/1 words: not_plus is 0 for +1,
// minus is 1 for -1.
struct HorizontalDelta {
    std::uint64_t not_plus;
    std::uint64_t minus;
};
constexpr HorizontalDelta kPlusOne{0, 0};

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

// Per-thread working memory of the multi-word kernels, reused from call to call so that a
// call neither allocates nor faults in fresh pages once the thread has seen its sizes.
// Once it holds more than kRetainedBytes, all of it is given back when the call ends.
class KernelScratch {
public:
    static constexpr std::size_t kRetainedBytes = std::size_t{1} << 20;

    std::uint64_t* words(std::size_t slot, std::size_t count) { return grow(m_words[slot], count); }
    std::uint32_t* offsets(std::size_t count) { return grow(m_offsets, count); }

    void trim() noexcept {
        std::size_t bytes = m_offsets.capacity() * sizeof(std::uint32_t);
        for (const auto& w : m_words) bytes += w.capacity() * sizeof(std::uint64_t);
        if (bytes <= kRetainedBytes) return;
        for (auto& w : m_words) std::vector<std::uint64_t>().swap(w);
        std::vector<std::uint32_t>().swap(m_offsets);
    }

private:
    template <typename T>
    static T* grow(std::vector<T>& v, std::size_t count) {
        if (v.size() < count) v.resize(count);
        return v.data();
    }

    std::array<std::vector<std::uint64_t>, 3> m_words;
    std::vector<std::uint32_t> m_offsets;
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

// The same with Eq found by comparing the text byte against the whole pattern, held in two
// registers: no table to clear and fill, which is most of the cost of a short call. The
// buffer's zero padding may set Eq bits above m - 1; those only ever carry upward and never
// reach the score bit.
__attribute__((target("avx2"))) std::uint64_t levenshtein_myers_single_word_avx2(std::string_view text,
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

std::uint64_t levenshtein_myers_blocked(std::string_view text, std::string_view pattern) {
    const std::size_t m = pattern.size();
    const std::size_t blocks = (m + kWordBits - 1) / kWordBits;
    const PatternAlphabet alphabet(pattern);
    ScratchLease scratch;
    const std::size_t table_words = checked_size_mul(alphabet.rows, blocks);
    std::uint64_t* peq = scratch->words(0, table_words);  // [row][block]
    std::uint64_t* pv = scratch->words(1, blocks);
    std::uint64_t* mv = scratch->words(2, blocks);
    std::fill(peq, peq + table_words, std::uint64_t{0});
    for (std::size_t i = 0; i < m; ++i)
        peq[alphabet[pattern[i]] * blocks + i / kWordBits] |= std::uint64_t{1} << (i % kWordBits);
    std::fill(pv, pv + blocks, ~std::uint64_t{0});
    std::fill(mv, mv + blocks, std::uint64_t{0});
    const std::size_t last = blocks - 1;
    const auto last_bit = static_cast<unsigned>((m - 1) % kWordBits);
    std::uint64_t score = m;
    for (const char c : text) {
        const std::uint64_t* eq = peq + alphabet[c] * blocks;
        HorizontalDelta h = kPlusOne;
        for (std::size_t b = 0; b < last; ++b) h = advance_word(pv[b], mv[b], eq[b], h, kWordBits - 1);
        h = advance_word(pv[last], mv[last], eq[last], h, last_bit);
        score += delta_addend(h.not_plus, h.minus);
    }
    return score;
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
// Band: with k an upper bound of the distance and Delta = n - m, a cell (i, j) can lie on an
// optimal path only if |j - i| + |Delta - (j - i)| <= k, so the strips of a group compute
// only columns J0..J1 that cover that band for their rows. Cells left of J0 are taken to
// grow by one per row from the bottom of the strip above (vertical +1), cells right of J1 to
// grow by one per column (horizontal +1, what the array holds where no strip wrote). Those
// values are costs of real alignments, so never below the true ones, and the band values are
// exact; k starts at n and drops to the best alignment through each finished group's bottom
// row. The value of a bottom row is carried as the anchor at column J0 - 1 plus the array's
// deltas.

constexpr std::size_t kLanes = 4;
constexpr std::size_t kStripRows = kLanes * kWordBits;
// The skew reaches three columns beyond either end of a strip's range.
constexpr std::size_t kColumnPad = 4;
// Steps between the two strips of a pair: the lower one reads carries the upper one wrote
// at least a step before.
constexpr std::ptrdiff_t kLag = 4;

struct WavefrontPlan {
    std::size_t n;
    std::size_t m;
    std::size_t strips;
    std::size_t pad_rows;
    const unsigned char* masks;     // [strip][row][lane] words
    std::size_t strip_bytes;        // bytes of one strip's masks
    const std::uint32_t* offsets;   // [column + kColumnPad]: byte offset of its row in a strip's masks
    std::uint64_t* carry_p;         // [column + kColumnPad]: the horizontal delta leaving the strip above,
                                    // as not_plus and minus words
    std::uint64_t* carry_m;
};

#define KV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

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

// Runs K consecutive strips over columns j0..j1, strip k kLag steps behind strip k - 1.
template <std::size_t K>
KV_AVX2_INLINE void run_strip_group(const StripInputs (&in)[K], const __m256i (&pv_start)[K], std::ptrdiff_t j0,
                                    std::ptrdiff_t j1) {
    constexpr auto lag_total = static_cast<std::ptrdiff_t>(K - 1) * kLag;
    StripState s[K];
    for (std::size_t k = 0; k < K; ++k) s[k] = StripState{pv_start[k], _mm256_setzero_si256(), _mm256_setzero_si256(),
                                                          _mm256_setzero_si256()};
    const std::ptrdiff_t last = j1 + 3 + lag_total;
    const std::ptrdiff_t all_full_from = j0 + 3 + lag_total;
    std::ptrdiff_t g = j0;
    while (g <= last) {
        if (g >= all_full_from && g <= j1) {
            for (; g <= j1; ++g)
                for (std::size_t k = 0; k < K; ++k)
                    strip_step<false>(s[k], in[k], g - static_cast<std::ptrdiff_t>(k) * kLag, j0, j1);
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

__attribute__((target("avx2"))) std::uint64_t run_wavefront(const WavefrontPlan& plan) {
    const auto n = static_cast<std::ptrdiff_t>(plan.n);
    const auto m = static_cast<std::ptrdiff_t>(plan.m);
    const auto pad = static_cast<std::ptrdiff_t>(plan.pad_rows);
    const auto strip_rows = static_cast<std::ptrdiff_t>(kStripRows);
    const std::ptrdiff_t delta = n - m;
    const std::uint64_t* cp = plan.carry_p + kColumnPad;
    const std::uint64_t* cm = plan.carry_m + kColumnPad;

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

    std::ptrdiff_t bound = n;  // the distance never exceeds the longer length
    // The bottom row of the group's first strip at column j0 - 1.
    auto anchor = static_cast<std::uint64_t>(strip_rows - pad);
    std::ptrdiff_t j1_done = 0;
    // J0 of the group that starts at strip `first`, under the present bound.
    const auto band_start = [&](std::size_t first) {
        const std::ptrdiff_t top =
            std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(first) * strip_rows + 1 - pad);
        return std::max<std::ptrdiff_t>(1, top - (bound - delta) / 2);
    };
    std::size_t s = 0;
    for (;;) {
        const std::size_t k_strips = plan.strips - s >= 2 ? 2 : 1;
        const std::ptrdiff_t half = (bound - delta) / 2;
        const std::ptrdiff_t bottom = static_cast<std::ptrdiff_t>(s + k_strips) * strip_rows - pad;
        const std::ptrdiff_t j0 = band_start(s);
        // Never short of an earlier group's reach: the array past it must still read +1.
        const std::ptrdiff_t j1 = std::max(j1_done, std::min(n, bottom + delta + half));
        const auto input = [&](std::size_t strip) {
            return StripInputs{plan.masks + strip * plan.strip_bytes, plan.offsets, plan.carry_p, plan.carry_m};
        };
        if (k_strips == 2) {
            const StripInputs in[2] = {input(s), input(s + 1)};
            const __m256i pv[2] = {s == 0 ? first_pv : all_pv, all_pv};
            run_strip_group<2>(in, pv, j0, j1);
        } else {
            const StripInputs in[1] = {input(s)};
            const __m256i pv[1] = {s == 0 ? first_pv : all_pv};
            run_strip_group<1>(in, pv, j0, j1);
        }
        j1_done = j1;
        s += k_strips;
        std::uint64_t value = anchor + static_cast<std::uint64_t>(kStripRows * (k_strips - 1));
        if (s == plan.strips) {
            for (std::ptrdiff_t c = j0; c <= n; ++c) value += delta_addend(cp[c], cm[c]);
            return value;
        }
        // The best alignment through this bottom row bounds the distance.
        const std::ptrdiff_t rows_left = m - bottom;
        std::uint64_t running = value;
        for (std::ptrdiff_t c = j0 - 1;; ++c) {
            bound = std::min(bound, static_cast<std::ptrdiff_t>(running) + std::max(n - c, rows_left));
            if (c == j1) break;
            running += delta_addend(cp[c + 1], cm[c + 1]);
        }
        const std::ptrdiff_t next_j0 = band_start(s);
        for (std::ptrdiff_t c = j0; c < next_j0; ++c) value += delta_addend(cp[c], cm[c]);
        anchor = value + kStripRows;
    }
}

}  // namespace

std::uint64_t levenshtein_myers_wavefront(std::string_view text, std::string_view pattern) {
    const std::size_t n = text.size();
    const std::size_t m = pattern.size();
    const std::size_t strips = (m + kStripRows - 1) / kStripRows;
    const PatternAlphabet alphabet(pattern);
    ScratchLease scratch;
    const std::size_t row_words = kLanes;
    const std::size_t strip_words = checked_size_mul(alphabet.rows, row_words);
    const std::size_t mask_words = checked_size_mul(strips, strip_words);
    const std::size_t columns = checked_size_add(n, 1 + 2 * kColumnPad);
    std::uint64_t* masks = scratch->words(0, mask_words);
    std::uint64_t* carry_p = scratch->words(1, columns);
    std::uint64_t* carry_m = scratch->words(2, columns);
    std::uint32_t* offsets = scratch->offsets(columns);

    const std::size_t pad_rows = strips * kStripRows - m;
    std::fill(masks, masks + mask_words, std::uint64_t{0});
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t row = pad_rows + i;
        const std::size_t strip = row / kStripRows;
        const std::size_t lane = row / kWordBits % kLanes;
        masks[strip * strip_words + alphabet[pattern[i]] * row_words + lane] |= std::uint64_t{1} << (row % kWordBits);
    }
    // Row 0 of the DP, and the value past every strip's reach: +1 per column.
    std::fill(carry_p, carry_p + columns, std::uint64_t{0});
    std::fill(carry_m, carry_m + columns, std::uint64_t{0});
    const std::size_t row_bytes = row_words * sizeof(std::uint64_t);
    std::fill(offsets, offsets + columns, std::uint32_t{0});
    for (std::size_t c = 0; c < n; ++c)
        offsets[c + 1 + kColumnPad] = static_cast<std::uint32_t>(alphabet[text[c]] * row_bytes);

    const WavefrontPlan plan{n, m, strips, pad_rows, reinterpret_cast<const unsigned char*>(masks),
                             strip_words * sizeof(std::uint64_t), offsets, carry_p, carry_m};
    return run_wavefront(plan);
}

}  // namespace kelvarin
