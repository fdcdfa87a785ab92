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

constexpr std::size_t kWordBits = 64;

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
// Anything past kRetainedBytes is given back when the call ends.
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
    KernelScratch& operator*() const { return kernel_scratch; }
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

bool levenshtein_avx2_supported() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace kelvarin
