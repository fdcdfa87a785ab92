#include "lib/integer_sort.hpp"

#include <atomic>
#include <chrono>

#include "binding/arith.hpp"
#include "lib/integer_sort_kernels.hpp"

namespace kelvarin {
namespace {

constexpr std::uint64_t kSeedMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kPivotMultiplier = 0x2545F4914F6CDD1Dull;
constexpr std::uint64_t kZeroSeedReplacement = 0xDEADBEEFull;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ull;

// Process-wide, never reset. Each seeding takes a distinct value, so threads seeding in
// the same clock nanosecond still differ. Touched only by its atomic add.
std::atomic<std::uint64_t> pivot_seed_counter{0};

// One xorshift state per thread, seeded at the thread's first partition; never 0 once
// seeded. Trivially destructible, so it needs no exit hook.
struct PivotRngState {
    std::uint64_t x = 0;
    bool seeded = false;
};
thread_local PivotRngState pivot_rng_state;

// Sub-second nanoseconds of the wall clock. A clock set before 1970 gives no time since
// 1970; the monotonic clock stands in, since the seed never changes a result.
std::uint64_t clock_subsecond_nanos() {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    const auto wall = duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (wall >= 0) return static_cast<std::uint64_t>(wall) % kNanosPerSecond;
    const auto mono = duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(mono) % kNanosPerSecond;
}

std::uint64_t next_pivot_random() {
    PivotRngState& rng = pivot_rng_state;
    if (!rng.seeded) {
        const std::uint64_t s = clock_subsecond_nanos();
        const std::uint64_t c = pivot_seed_counter.fetch_add(1, std::memory_order_seq_cst);
        std::uint64_t seed = s ^ (c * kSeedMultiplier);
        if (seed == 0) seed = kZeroSeedReplacement;
        rng.x = seed;
        rng.seeded = true;
    }
    std::uint64_t x = rng.x;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rng.x = x;
    return x;
}

// The pivot position of the next partition of a slice of n >= 1: one step of this
// thread's generator.
std::size_t draw_pivot(std::size_t n) {
    const std::uint64_t x = next_pivot_random();
    return static_cast<std::size_t>(checked_rem(x * kPivotMultiplier, static_cast<std::uint64_t>(n)));
}

void quicksort_with(const IntegerSortKernels& kernels, std::int64_t* a, std::size_t n) {
    while (n > QUICKSORT_CUTOFF) {
        const auto [lt, gt] = kernels.partition(a, n, draw_pivot(n));
        const std::size_t right = n - gt;
        if (lt < right) {
            quicksort_with(kernels, a, lt);
            a += gt;
            n = right;
        } else {
            quicksort_with(kernels, a + gt, right);
            n = lt;
        }
    }
    kernels.short_sort(a, n);
}

const IntegerSortKernels& chosen_kernels() { return integer_sort_kernels(best_integer_sort_path()); }

}  // namespace

std::pair<std::size_t, std::size_t> three_way_partition(std::int64_t* a, std::size_t n) {
    return chosen_kernels().partition(a, n, draw_pivot(n));
}

void quicksort_in_place(std::int64_t* a, std::size_t n) { quicksort_with(chosen_kernels(), a, n); }

void quicksort_in_place_on(IntegerSortPath path, std::int64_t* a, std::size_t n) {
    quicksort_with(integer_sort_kernels(path), a, n);
}

void sort_short_slice(std::int64_t* a, std::size_t n) { chosen_kernels().short_sort(a, n); }

void insertion_sort(std::int64_t* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t held = a[i];
        std::size_t j = i;
        while (j > 0 && a[j - 1] > held) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = held;
    }
}

namespace {

// Below this many outputs a merge is not split in two: the split's search costs more than
// the overlap it buys.
constexpr std::size_t kSplitMergeMin = 256;

// The merge of a[0, na) and b[0, nb) consumed from both ends at once: the front takes the
// smaller head (a's on ties), the back the larger tail (b's on ties), so together they lay
// out exactly the merge. Each end is a chain of load, compare and advance with no branch;
// the two chains are independent and overlap. `steps` is how many steps both ends may take
// without either running past a run: min(na, nb).
class TwoEndedMerge {
public:
    TwoEndedMerge(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb, std::int64_t* out)
        : m_a(a), m_b(b), m_out(out), m_a_back(a + na), m_b_back(b + nb), m_out_back(out + na + nb),
          m_steps(na < nb ? na : nb) {}

    std::size_t steps() const { return m_steps; }

    void step() {
        const std::int64_t x = *m_a;
        const std::int64_t y = *m_b;
        const bool take_b = y < x;
        *m_out++ = take_b ? y : x;
        m_a += !take_b;
        m_b += take_b;
        const std::int64_t xb = m_a_back[-1];
        const std::int64_t yb = m_b_back[-1];
        const bool take_a = yb < xb;
        *--m_out_back = take_a ? xb : yb;
        m_a_back -= take_a;
        m_b_back -= !take_a;
    }

    // What the steps left between the two ends, merged from the front.
    void finish() const {
        const std::int64_t* a = m_a;
        const std::int64_t* b = m_b;
        std::int64_t* out = m_out;
        while (a < m_a_back && b < m_b_back) {
            const bool take_b = *b < *a;
            *out++ = take_b ? *b : *a;
            a += !take_b;
            b += take_b;
        }
        while (a < m_a_back) *out++ = *a++;
        while (b < m_b_back) *out++ = *b++;
    }

private:
    const std::int64_t* m_a;
    const std::int64_t* m_b;
    std::int64_t* m_out;
    const std::int64_t* m_a_back;
    const std::int64_t* m_b_back;
    std::int64_t* m_out_back;
    std::size_t m_steps;
};

// How many of the first k outputs of the merge come from a (ties from a): the least i with
// i == na, or k - i == 0, or b[k - i - 1] < a[i].
std::size_t merge_split(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb,
                        std::size_t k) {
    std::size_t lo = k > nb ? k - nb : 0;
    std::size_t hi = k < na ? k : na;
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;
        if (a[i] <= b[k - i - 1]) lo = i + 1;
        else hi = i;
    }
    return lo;
}

}  // namespace

// Large merges are cut at the middle output into two merges, each run from both ends, so
// four independent chains are in flight; the result is the plain merge's, element for
// element.
void merge_sorted_runs(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb,
                       std::int64_t* out) {
    const std::size_t n = na + nb;
    if (n < kSplitMergeMin) {
        TwoEndedMerge whole(a, na, b, nb, out);
        for (std::size_t t = whole.steps(); t > 0; --t) whole.step();
        whole.finish();
        return;
    }
    const std::size_t k = n / 2;
    const std::size_t i = merge_split(a, na, b, nb, k);
    TwoEndedMerge low(a, i, b, k - i, out);
    TwoEndedMerge high(a + i, na - i, b + (k - i), nb - (k - i), out + k);
    const std::size_t both = low.steps() < high.steps() ? low.steps() : high.steps();
    for (std::size_t t = 0; t < both; ++t) {
        low.step();
        high.step();
    }
    for (std::size_t t = both; t < low.steps(); ++t) low.step();
    for (std::size_t t = both; t < high.steps(); ++t) high.step();
    low.finish();
    high.finish();
}

}  // namespace kelvarin
