#include "lib/integer_sort.hpp"

#include <atomic>
#include <chrono>

#include "binding/arith.hpp"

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

}  // namespace

// The blocks, and so (lt, gt), are fixed by the pivot value alone; how elements are
// arranged inside a block is not. Instead of one pass of three-way exchanges (a
// mispredicted branch per element), the pivot is parked in the last slot and the rest is
// split into < v and >= v by a branch-free pass that also counts other copies of v; only
// when there are some does a second branch-free pass gather them behind the pivot.
std::pair<std::size_t, std::size_t> three_way_partition(std::int64_t* a, std::size_t n) {
    const std::uint64_t x = next_pivot_random();
    const std::size_t p = static_cast<std::size_t>(checked_rem(x * kPivotMultiplier, static_cast<std::uint64_t>(n)));
    const std::int64_t v = a[p];
    const std::size_t last = n - 1;
    a[p] = a[last];
    a[last] = v;
    std::size_t lt = 0;
    std::size_t copies = 0;
    for (std::size_t i = 0; i < last; ++i) {
        const std::int64_t e = a[i];
        const bool less = e < v;
        copies += (e == v);
        a[i] = a[lt];
        a[lt] = e;
        lt += less;
    }
    a[last] = a[lt];
    a[lt] = v;
    std::size_t gt = lt + 1;
    if (copies > 0) {
        for (std::size_t i = gt; i < n; ++i) {  // every a[i] here is >= v
            const std::int64_t e = a[i];
            const bool equal = e == v;
            a[i] = a[gt];
            a[gt] = e;
            gt += equal;
        }
    }
    return {lt, gt};
}

void quicksort_in_place(std::int64_t* a, std::size_t n) {
    while (n > QUICKSORT_CUTOFF) {
        const auto [lt, gt] = three_way_partition(a, n);
        const std::size_t right = n - gt;
        if (lt < right) {
            quicksort_in_place(a, lt);
            a += gt;
            n = right;
        } else {
            quicksort_in_place(a + gt, right);
            n = lt;
        }
    }
    insertion_sort(a, n);
}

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

void merge_sorted_runs(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb,
                       std::int64_t* out) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < na && j < nb) {
        const bool take_b = b[j] < a[i];
        *out++ = take_b ? b[j] : a[i];
        j += take_b;
        i += !take_b;
    }
    while (i < na) *out++ = a[i++];
    while (j < nb) *out++ = b[j++];
}

}  // namespace kelvarin
