#include "lib/integer_sort_kernels.hpp"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <limits>

#include "binding/assert.hpp"
#include "lib/integer_sort.hpp"

// Every path partitions the same way: the pivot v is parked in the last slot, the rest is
// split into < v and >= v by one pass that also notes whether other copies of v are
// there, the pivot is put between the two parts, and only when copies were seen does a
// second pass split the upper part into == v (that is, < v + 1) and > v. The blocks, and
// so (lt, gt), follow from v alone; the paths differ only in how a pass moves elements.
//
// A vector pass keeps the first and the last K elements aside (K a few vectors), which
// opens K free slots at each end. It then reads K elements at a time from whichever end
// has fewer free slots, so both ends have at least K free slots when the vectors are
// written back: each vector is permuted so that its elements below the bound come first,
// and the whole vector is stored at both write positions. At the left only the low lanes
// count, at the right only the high ones; the other lanes fall on free slots that later
// writes cover. The elements kept aside and the few left unread are written last, each
// to its exact slot. Reads come a few vectors at a time because the next read's position
// waits on the counts of the vectors before it: one at a time, the loop would wait on
// each vector's count in turn. Slices too short to keep two ends aside are split in
// registers whole on the AVX-512 path, and by the scalar pass on the AVX2 path.

namespace kelvarin {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A split pass: a[0, m) rearranged so that the elements < bound come first; returns their
// count. `saw_bound` is set when some element equals bound (it may also be set when
// none does and bound is the int64 maximum).
using SplitPass = std::size_t (*)(std::int64_t* a, std::size_t m, std::int64_t bound, bool& saw_bound);

// One exchange per element and no branch: a Lomuto pass.
std::size_t split_less_scalar(std::int64_t* a, std::size_t m, std::int64_t bound, bool& saw_bound) {
    std::size_t lt = 0;
    std::size_t copies = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::int64_t e = a[i];
        const bool less = e < bound;
        copies += (e == bound);
        a[i] = a[lt];
        a[lt] = e;
        lt += less;
    }
    saw_bound = copies > 0;
    return lt;
}

// After the first pass: the copies of v (when the first pass saw some) gathered right
// behind it, by a second pass over a[gt, n) that splits off those below v + 1. Returns
// the end of the block of v.
template <SplitPass Split>
std::size_t gather_copies(std::int64_t* a, std::size_t n, std::size_t gt, std::int64_t v, bool copies) {
    if (!copies || gt >= n) return gt;
    if (v == kInt64Max) return n;  // every a[i] here is >= v
    bool unused = false;
    return gt + Split(a + gt, n - gt, v + 1, unused);
}

template <SplitPass Split>
std::pair<std::size_t, std::size_t> partition_with(std::int64_t* a, std::size_t n, std::size_t p) {
    KV_ASSERT(p < n);
    const std::int64_t v = a[p];
    const std::size_t last = n - 1;
    a[p] = a[last];
    a[last] = v;
    bool copies = false;
    const std::size_t lt = Split(a, last, v, copies);
    a[last] = a[lt];
    a[lt] = v;
    return {lt, gather_copies<Split>(a, n, lt + 1, v, copies)};
}

// The vector passes' bookkeeping. Slots [lw, l) and [r, rw) are free and [l, r) is
// unread; there are as many free slots as elements set aside or read and not yet written.
struct SplitCursor {
    std::size_t l, r, lw, rw;

    // Sets the first and the last `keep` elements of a[0, m) aside, at the start of `kept`.
    static SplitCursor keep_ends(const std::int64_t* a, std::size_t m, std::size_t keep, std::int64_t* kept) {
        std::memcpy(kept, a, sizeof(std::int64_t) * keep);
        std::memcpy(kept + keep, a + m - keep, sizeof(std::int64_t) * keep);
        return {keep, m - keep, 0, m};
    }

    // Sets the unread rest aside after the two ends; returns how many are kept in all,
    // which is how many free slots there are.
    std::size_t keep_rest(const std::int64_t* a, std::int64_t* kept) const {
        std::memcpy(kept + (rw - lw) - (r - l), a + l, sizeof(std::int64_t) * (r - l));
        return rw - lw;
    }

    // A vector of `lanes` written back, `below` of them to the left.
    void wrote(std::size_t below, std::size_t lanes) {
        lw += below;
        rw -= lanes - below;
    }

    // Where the next `count` elements are read from: the end with fewer free slots.
    std::size_t take(std::size_t count) {
        const bool from_left = l - lw <= rw - r;
        const std::size_t at = from_left ? l : r - count;
        l += from_left ? count : 0;
        r -= from_left ? 0 : count;
        return at;
    }
};

// The lanes of `mask` in order, then the others in order: the permutation that a vector
// pass applies before storing a vector whose lanes below the bound are `mask`.
template <unsigned Lanes>
constexpr std::array<unsigned, Lanes> lane_order(unsigned mask) {
    std::array<unsigned, Lanes> order{};
    unsigned k = 0;
    for (unsigned lane = 0; lane < Lanes; ++lane)
        if ((mask >> lane) & 1u) order[k++] = lane;
    for (unsigned lane = 0; lane < Lanes; ++lane)
        if (!((mask >> lane) & 1u)) order[k++] = lane;
    return order;
}

// ---- Sorting networks for short slices, in general registers --------------------------

struct Comparator {
    unsigned low, high;
};

// Batcher's odd-even merge sort of N inputs (a power of two): 19 comparators for 8, 63
// for 16.
template <unsigned N>
constexpr auto odd_even_merge_network() {
    constexpr std::size_t kSize = N == 8 ? 19 : 63;
    std::array<Comparator, kSize> net{};
    std::size_t count = 0;
    for (unsigned p = 1; p < N; p <<= 1)
        for (unsigned k = p; k >= 1; k >>= 1)
            for (unsigned j = k % p; j + k < N; j += 2 * k)
                for (unsigned i = 0; i < k && i + j + k < N; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) net[count++] = {i + j, i + j + k};
    if (count != kSize) throw "the network's size";  // not a constant: stops the build
    return net;
}

// a[0, n), n <= N, through the network of N inputs, the inputs past n filled with the
// int64 maximum (which sorts last): branch-free compare-exchanges instead of insertion's
// mispredicted stops.
template <unsigned N>
void network_sort(std::int64_t* a, std::size_t n) {
    static constexpr auto kNetwork = odd_even_merge_network<N>();
    std::int64_t t[N];
    for (std::size_t i = 0; i < N; ++i) t[i] = i < n ? a[i] : kInt64Max;
#pragma GCC unroll 64
    for (const Comparator& c : kNetwork) {
        const std::int64_t x = t[c.low];
        const std::int64_t y = t[c.high];
        t[c.low] = y < x ? y : x;
        t[c.high] = y < x ? x : y;
    }
    for (std::size_t i = 0; i < n; ++i) a[i] = t[i];
}

void network_sort_short(std::int64_t* a, std::size_t n) {
    KV_ASSERT(n <= QUICKSORT_CUTOFF);
    if (n < 2) return;
    if (n <= 8) return network_sort<8>(a, n);
    network_sort<16>(a, n);
}

// ---- AVX2: four lanes ------------------------------------------------------------------

#define KV_AVX2 __attribute__((target(KV_TARGET_AVX2)))
#define KV_AVX2_INLINE __attribute__((target(KV_TARGET_AVX2), always_inline)) inline

constexpr std::size_t kLanes256 = 4;
constexpr std::size_t kGroup256 = 4;  // vectors read at a time
constexpr std::size_t kKept256 = kLanes256 * kGroup256;

// For each 4-bit mask of lanes below the bound, the 32-bit lane order that puts them
// first (each 64-bit lane is two 32-bit ones).
struct alignas(32) LaneOrder256 {
    std::uint32_t index[8];
};
constexpr std::array<LaneOrder256, 16> kOrder256 = [] {
    std::array<LaneOrder256, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        const auto order = lane_order<kLanes256>(mask);
        for (unsigned k = 0; k < kLanes256; ++k) {
            table[mask].index[2 * k] = 2 * order[k];
            table[mask].index[2 * k + 1] = 2 * order[k] + 1;
        }
    }
    return table;
}();

KV_AVX2_INLINE void split_store_avx2(std::int64_t* a, SplitCursor& c, __m256i v, __m256i bound, __m256i& equal) {
    const __m256i less = _mm256_cmpgt_epi64(bound, v);
    equal = _mm256_or_si256(equal, _mm256_cmpeq_epi64(v, bound));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(less)));
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kOrder256[mask].index));
    const __m256i out = _mm256_permutevar8x32_epi32(v, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + c.lw), out);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + c.rw - kLanes256), out);
    c.wrote(static_cast<std::size_t>(__builtin_popcount(mask)), kLanes256);
}

KV_AVX2 std::size_t split_less_avx2(std::int64_t* a, std::size_t m, std::int64_t bound, bool& saw_bound) {
    if (m < 2 * kKept256) return split_less_scalar(a, m, bound, saw_bound);
    std::int64_t kept[2 * kKept256 + kLanes256];
    SplitCursor c = SplitCursor::keep_ends(a, m, kKept256, kept);
    const __m256i b = _mm256_set1_epi64x(bound);
    __m256i equal = _mm256_setzero_si256();
    while (c.r - c.l >= kKept256) {
        const std::size_t at = c.take(kKept256);
        __m256i v[kGroup256];
        for (std::size_t j = 0; j < kGroup256; ++j)
            v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at + j * kLanes256));
        for (std::size_t j = 0; j < kGroup256; ++j) split_store_avx2(a, c, v[j], b, equal);
    }
    while (c.r - c.l >= kLanes256) {
        const std::size_t at = c.take(kLanes256);
        split_store_avx2(a, c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at)), b, equal);
    }
    const std::size_t total = c.keep_rest(a, kept);
    // Each kept element to its exact slot; both candidate slots are free until the last.
    bool seen = !_mm256_testz_si256(equal, equal);
    for (std::size_t i = 0; i < total; ++i) {
        const std::int64_t e = kept[i];
        const bool less = e < bound;
        seen |= e == bound;
        a[c.lw] = e;
        a[c.rw - 1] = e;
        c.lw += less;
        c.rw -= !less;
    }
    saw_bound = seen;
    return c.lw;
}

// ---- AVX-512: eight lanes --------------------------------------------------------------

#define KV_AVX512 __attribute__((target(KV_TARGET_AVX512F)))
#define KV_AVX512_INLINE __attribute__((target(KV_TARGET_AVX512F), always_inline)) inline

constexpr std::size_t kLanes512 = 8;
constexpr std::size_t kGroup512 = 4;  // vectors read at a time
constexpr std::size_t kKept512 = kLanes512 * kGroup512;
constexpr __mmask8 kAllLanes = 0xFF;

// The zero-masked forms of these, with every lane on, are the plain instructions; the
// plain intrinsics start from an undefined register that GCC 12 warns about.
KV_AVX512_INLINE __m512i min_lanes(__m512i x, __m512i y) { return _mm512_maskz_min_epi64(kAllLanes, x, y); }
KV_AVX512_INLINE __m512i max_lanes(__m512i x, __m512i y) { return _mm512_maskz_max_epi64(kAllLanes, x, y); }
KV_AVX512_INLINE __m512i permute_lanes(__m512i index, __m512i v) {
    return _mm512_maskz_permutexvar_epi64(kAllLanes, index, v);
}
KV_AVX512_INLINE std::int64_t least_lane(__m512i v) {
    alignas(64) std::int64_t lanes[kLanes512];
    _mm512_store_si512(lanes, v);
    std::int64_t least = lanes[0];
    for (std::size_t i = 1; i < kLanes512; ++i) least = lanes[i] < least ? lanes[i] : least;
    return least;
}

// For each 8-bit mask of lanes below the bound, the lane order that puts them first, one
// byte a lane.
constexpr std::array<std::uint64_t, 256> kOrder512 = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        const auto order = lane_order<kLanes512>(mask);
        for (unsigned k = 0; k < kLanes512; ++k) table[mask] |= static_cast<std::uint64_t>(order[k]) << (8 * k);
    }
    return table;
}();

KV_AVX512_INLINE void split_store_avx512(std::int64_t* a, SplitCursor& c, __m512i v, __m512i bound, __m512i& low) {
    const __mmask8 less = _mm512_cmplt_epi64_mask(v, bound);
    // The least element >= bound tells afterwards whether bound itself was there.
    low = _mm512_mask_min_epi64(low, static_cast<__mmask8>(~less), low, v);
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(kOrder512[less]));
    const __m512i out = permute_lanes(_mm512_maskz_cvtepu8_epi64(kAllLanes, bytes), v);
    _mm512_storeu_si512(a + c.lw, out);
    _mm512_storeu_si512(a + c.rw - kLanes512, out);
    c.wrote(static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(less))), kLanes512);
}

// The lanes `valid` of v, each part compressed into its exact slots.
KV_AVX512_INLINE void split_exact_avx512(std::int64_t* a, SplitCursor& c, __m512i v, __mmask8 valid, __m512i bound,
                                         __m512i& low) {
    const __mmask8 less = _mm512_mask_cmplt_epi64_mask(valid, v, bound);
    const __mmask8 rest = static_cast<__mmask8>(valid & ~less);
    low = _mm512_mask_min_epi64(low, rest, low, v);
    const std::size_t below = static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(less)));
    const std::size_t above = static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(rest)));
    _mm512_mask_compressstoreu_epi64(a + c.lw, less, v);
    _mm512_mask_compressstoreu_epi64(a + c.rw - above, rest, v);
    c.wrote(below, below + above);
}

KV_AVX512_INLINE __mmask8 first_lanes(std::size_t count) { return static_cast<__mmask8>((1u << count) - 1u); }

// A slice of at most 2 * kKept512 elements, read into registers whole and then written
// back a vector at a time, each part compressed into its exact slots. The lane `skip`
// (a position in the slice, or past its end for none) takes no part, and one slot is
// left free for it between the parts. Returns the number below the bound.
KV_AVX512_INLINE std::size_t split_in_registers_avx512(std::int64_t* a, std::size_t m, std::int64_t bound,
                                                       std::size_t skip, bool& saw_bound) {
    constexpr std::size_t kMaxVectors = 2 * kGroup512;
    __m512i v[kMaxVectors];
    __mmask8 less[kMaxVectors];
    __mmask8 rest[kMaxVectors];
    const __m512i b = _mm512_set1_epi64(bound);
    __m512i low = _mm512_set1_epi64(kInt64Max);
    const std::size_t vectors = (m + kLanes512 - 1) / kLanes512;
    std::size_t below = 0;
    for (std::size_t j = 0; j < vectors; ++j) {
        const std::size_t start = j * kLanes512;
        __mmask8 valid = first_lanes(m - start < kLanes512 ? m - start : kLanes512);
        v[j] = _mm512_maskz_loadu_epi64(valid, a + start);
        if (skip - start < kLanes512) valid = static_cast<__mmask8>(valid & ~(1u << (skip - start)));
        less[j] = _mm512_mask_cmplt_epi64_mask(valid, v[j], b);
        rest[j] = static_cast<__mmask8>(valid & ~less[j]);
        low = _mm512_mask_min_epi64(low, rest[j], low, v[j]);
        below += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(less[j])));
    }
    std::size_t lw = 0;
    std::size_t gw = below + (skip < m ? 1 : 0);
    for (std::size_t j = 0; j < vectors; ++j) {
        _mm512_mask_compressstoreu_epi64(a + lw, less[j], v[j]);
        _mm512_mask_compressstoreu_epi64(a + gw, rest[j], v[j]);
        lw += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(less[j])));
        gw += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(rest[j])));
    }
    saw_bound = least_lane(low) == bound;
    return below;
}

KV_AVX512 std::size_t split_less_avx512(std::int64_t* a, std::size_t m, std::int64_t bound, bool& saw_bound) {
    if (m <= 2 * kKept512) return split_in_registers_avx512(a, m, bound, m, saw_bound);
    std::int64_t kept[2 * kKept512];
    SplitCursor c = SplitCursor::keep_ends(a, m, kKept512, kept);
    const __m512i b = _mm512_set1_epi64(bound);
    __m512i low = _mm512_set1_epi64(kInt64Max);
    while (c.r - c.l >= kKept512) {
        const std::size_t at = c.take(kKept512);
        __m512i v[kGroup512];
        for (std::size_t j = 0; j < kGroup512; ++j) v[j] = _mm512_loadu_si512(a + at + j * kLanes512);
        for (std::size_t j = 0; j < kGroup512; ++j) split_store_avx512(a, c, v[j], b, low);
    }
    while (c.r - c.l >= kLanes512) {
        const std::size_t at = c.take(kLanes512);
        split_store_avx512(a, c, _mm512_loadu_si512(a + at), b, low);
    }
    // The unread rest (less than a vector) from where it is, then the kept elements.
    const __mmask8 rest = first_lanes(c.r - c.l);
    split_exact_avx512(a, c, _mm512_maskz_loadu_epi64(rest, a + c.l), rest, b, low);
    for (std::size_t i = 0; i < 2 * kKept512; i += kLanes512)
        split_exact_avx512(a, c, _mm512_loadu_si512(kept + i), kAllLanes, b, low);
    saw_bound = least_lane(low) == bound;
    return c.lw;
}

// One layer of comparators: lane i meets lane partner[i]; the lanes of `upper` keep the
// larger of the two, the others the smaller.
KV_AVX512_INLINE __m512i compare_exchange(__m512i v, __m512i partner, __mmask8 upper) {
    const __m512i w = permute_lanes(partner, v);
    return _mm512_mask_max_epi64(min_lanes(v, w), upper, v, w);
}

KV_AVX512_INLINE __m512i partner_xor(int d) {
    return _mm512_set_epi64(7 ^ d, 6 ^ d, 5 ^ d, 4 ^ d, 3 ^ d, 2 ^ d, 1 ^ d, 0 ^ d);
}

// The lanes i with i > (i xor d): those that keep the larger.
constexpr __mmask8 upper_of(int d) {
    unsigned mask = 0;
    for (int i = 0; i < 8; ++i)
        if (i > (i ^ d)) mask |= 1u << i;
    return static_cast<__mmask8>(mask);
}

// The half-cleaners that sort a bitonic vector.
KV_AVX512_INLINE __m512i sort_bitonic8(__m512i v) {
    v = compare_exchange(v, partner_xor(4), upper_of(4));
    v = compare_exchange(v, partner_xor(2), upper_of(2));
    return compare_exchange(v, partner_xor(1), upper_of(1));
}

// Bitonic sort of one vector: blocks of 2, 4 and 8, each begun by a comparator layer that
// meets mirrored lanes, so every comparator keeps the smaller in its lower lane.
KV_AVX512_INLINE __m512i sort8(__m512i v) {
    v = compare_exchange(v, partner_xor(1), upper_of(1));
    v = compare_exchange(v, partner_xor(3), upper_of(3));
    v = compare_exchange(v, partner_xor(1), upper_of(1));
    v = compare_exchange(v, partner_xor(7), upper_of(7));
    v = compare_exchange(v, partner_xor(2), upper_of(2));
    return compare_exchange(v, partner_xor(1), upper_of(1));
}

}  // namespace

std::pair<std::size_t, std::size_t> partition_scalar(std::int64_t* a, std::size_t n, std::size_t p) {
    return partition_with<split_less_scalar>(a, n, p);
}

KV_AVX2 std::pair<std::size_t, std::size_t> partition_avx2(std::int64_t* a, std::size_t n, std::size_t p) {
    return partition_with<split_less_avx2>(a, n, p);
}

// A short slice is partitioned in registers: the pivot's lane is left out of the split
// and v written into the slot left free, so nothing is parked in memory and read back
// just after a vector store wrote it (such a load waits for the store).
KV_AVX512 std::pair<std::size_t, std::size_t> partition_avx512(std::int64_t* a, std::size_t n, std::size_t p) {
    if (n > 2 * kKept512) return partition_with<split_less_avx512>(a, n, p);
    KV_ASSERT(p < n);
    const std::int64_t v = a[p];
    bool copies = false;
    const std::size_t lt = split_in_registers_avx512(a, n, v, p, copies);
    a[lt] = v;
    return {lt, gather_copies<split_less_avx512>(a, n, lt + 1, v, copies)};
}

// Up to 16 elements in two vectors, the empty lanes filled with the int64 maximum (which
// sorts last, so the first n lanes come out as the n elements, ascending): each vector
// sorted, then merged by meeting one with the other reversed and cleaning both halves.
KV_AVX512 void network_sort_short_avx512(std::int64_t* a, std::size_t n) {
    KV_ASSERT(n <= 2 * kLanes512);
    if (n < 2) return;
    const __m512i fill = _mm512_set1_epi64(kInt64Max);
    if (n <= kLanes512) {
        const __mmask8 valid = static_cast<__mmask8>((1u << n) - 1u);
        _mm512_mask_storeu_epi64(a, valid, sort8(_mm512_mask_loadu_epi64(fill, valid, a)));
        return;
    }
    const __mmask8 valid = static_cast<__mmask8>((1u << (n - kLanes512)) - 1u);
    const __m512i x = sort8(_mm512_loadu_si512(a));
    const __m512i y = sort8(_mm512_mask_loadu_epi64(fill, valid, a + kLanes512));
    const __m512i y_reversed = permute_lanes(partner_xor(7), y);
    _mm512_storeu_si512(a, sort_bitonic8(min_lanes(x, y_reversed)));
    _mm512_mask_storeu_epi64(a + kLanes512, valid, sort_bitonic8(max_lanes(x, y_reversed)));
}

bool integer_sort_path_available(IntegerSortPath path) {
    switch (path) {
        case IntegerSortPath::scalar: return true;
        case IntegerSortPath::avx2: return cpu_supports_target<KV_TARGET_AVX2>();
        case IntegerSortPath::avx512: return cpu_supports_target<KV_TARGET_AVX512F>();
    }
    return false;
}

const IntegerSortKernels& integer_sort_kernels(IntegerSortPath path) {
    static constexpr IntegerSortKernels scalar{"scalar", partition_scalar, insertion_sort};
    static constexpr IntegerSortKernels avx2{"avx2", partition_avx2, network_sort_short};
    static constexpr IntegerSortKernels avx512{"avx512", partition_avx512, network_sort_short_avx512};
    switch (path) {
        case IntegerSortPath::scalar: return scalar;
        case IntegerSortPath::avx2: return avx2;
        case IntegerSortPath::avx512: return avx512;
    }
    return scalar;
}

// The widest the processor has: eight lanes, else four, else one.
IntegerSortPath best_integer_sort_path() {
    if (integer_sort_path_available(IntegerSortPath::avx512)) return IntegerSortPath::avx512;
    if (integer_sort_path_available(IntegerSortPath::avx2)) return IntegerSortPath::avx2;
    return IntegerSortPath::scalar;
}

}  // namespace kelvarin
