// Runs the integer sort's kernels of every path the processor has (scalar, AVX2,
// AVX-512) on a seeded table of shapes at every length from 0 to 300 and a few long ones:
// - each partition kernel against the scalar one at the same pivot position: the same
//   (lt, gt), the blocks < v, == v and > v, and the same elements;
// - each short-slice sort and each whole quicksort against std::sort;
// - three_way_partition, with its own pivot, on the blocks it reports.
// Built by the test_drivers target, run by test_sorts.py; prints a "skip <path>" line for
// each path the processor lacks, then "ok <cases> ran=<paths>", or the first failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/integer_sort.hpp"
#include "lib/integer_sort_kernels.hpp"

using kelvarin::IntegerSortPath;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

const char* const kShapes[] = {"random", "sorted", "reversed", "all_equal", "few_distinct",
                               "organ_pipe", "sawtooth", "extremes", "small_range"};

std::vector<std::int64_t> make_shape(std::size_t shape, std::size_t n, std::mt19937_64& gen) {
    std::vector<std::int64_t> a(n);
    const auto at = [](std::size_t i) { return static_cast<std::int64_t>(i); };
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0: a[i] = static_cast<std::int64_t>(gen()); break;
            case 1: a[i] = at(i); break;
            case 2: a[i] = at(n - i); break;
            case 3: a[i] = 7; break;
            case 4: a[i] = static_cast<std::int64_t>(gen() % 3); break;
            case 5: a[i] = i < n / 2 ? at(i) : at(n - i); break;
            case 6: a[i] = at(i % 97); break;
            case 7: {
                const std::int64_t pick[] = {kMin, kMin + 1, kMax - 1, kMax, 0, -1};
                a[i] = pick[gen() % 6];
                break;
            }
            default: a[i] = static_cast<std::int64_t>(gen() % 41) - 20; break;
        }
    }
    return a;
}

std::vector<std::int64_t> sorted_copy(std::vector<std::int64_t> a) {
    std::sort(a.begin(), a.end());
    return a;
}

// The blocks around v that (lt, gt) claims, and nothing lost or made up.
bool blocks_hold(const std::vector<std::int64_t>& out, const std::vector<std::int64_t>& in, std::int64_t v,
                 std::size_t lt, std::size_t gt) {
    const std::size_t n = out.size();
    if (!(lt < gt && gt <= n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool ok = i < lt ? out[i] < v : i < gt ? out[i] == v : out[i] > v;
        if (!ok) return false;
    }
    return sorted_copy(out) == sorted_copy(in);
}

struct Run {
    int cases = 0;
    bool failed = false;

    void fail(const std::string& what, const char* path, std::size_t shape, std::size_t n) {
        std::printf("FAIL %s on path %s, shape %s, n=%zu\n", what.c_str(), path, kShapes[shape], n);
        failed = true;
    }
};

// Pivot positions to try: a random one and where the least and the greatest element sit
// (the int64 extremes among them), and on short slices both ends and the middle too.
std::vector<std::size_t> pivot_positions(const std::vector<std::int64_t>& a, std::mt19937_64& gen) {
    const std::size_t n = a.size();
    std::vector<std::size_t> p = {static_cast<std::size_t>(gen() % n)};
    if (n <= 300) p.insert(p.end(), {0, n - 1, n / 2});
    p.push_back(static_cast<std::size_t>(std::min_element(a.begin(), a.end()) - a.begin()));
    p.push_back(static_cast<std::size_t>(std::max_element(a.begin(), a.end()) - a.begin()));
    return p;
}

void check_path(Run& run, IntegerSortPath path, const std::vector<std::int64_t>& in, std::size_t shape,
                std::mt19937_64& gen) {
    const kelvarin::IntegerSortKernels& kernels = kelvarin::integer_sort_kernels(path);
    const kelvarin::IntegerSortKernels& oracle = kelvarin::integer_sort_kernels(IntegerSortPath::scalar);
    const std::size_t n = in.size();
    const std::vector<std::int64_t> want = sorted_copy(in);
    if (n >= 1) {
        for (const std::size_t p : pivot_positions(in, gen)) {
            std::vector<std::int64_t> mine = in;
            std::vector<std::int64_t> theirs = in;
            const auto [lt, gt] = kernels.partition(mine.data(), n, p);
            const auto [olt, ogt] = oracle.partition(theirs.data(), n, p);
            if (lt != olt || gt != ogt) run.fail("partition (lt, gt) differs from the scalar one", kernels.name, shape, n);
            if (!blocks_hold(mine, in, in[p], lt, gt)) run.fail("partition blocks", kernels.name, shape, n);
            ++run.cases;
        }
    }
    if (n <= kelvarin::QUICKSORT_CUTOFF) {
        std::vector<std::int64_t> mine = in;
        kernels.short_sort(mine.data(), n);
        if (mine != want) run.fail("short sort", kernels.name, shape, n);
        ++run.cases;
    }
    std::vector<std::int64_t> mine = in;
    kelvarin::quicksort_in_place_on(path, mine.data(), n);
    if (mine != want) run.fail("quicksort", kernels.name, shape, n);
    ++run.cases;
}

}  // namespace

int main() {
    const IntegerSortPath paths[] = {IntegerSortPath::scalar, IntegerSortPath::avx2, IntegerSortPath::avx512};
    std::string ran;
    std::vector<IntegerSortPath> available;
    for (const IntegerSortPath path : paths) {
        const char* name = kelvarin::integer_sort_kernels(path).name;
        if (!kelvarin::integer_sort_path_available(path)) {
            std::printf("skip %s: this processor lacks it\n", name);
            continue;
        }
        available.push_back(path);
        ran += ran.empty() ? name : std::string(",") + name;
    }

    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (const std::size_t n : {511, 1000, 4097, 65539, 200000}) lengths.push_back(n);
    std::mt19937_64 gen(20261215);
    Run run;
    for (const std::size_t n : lengths) {
        for (std::size_t shape = 0; shape < std::size(kShapes); ++shape) {
            const std::vector<std::int64_t> in = make_shape(shape, n, gen);
            for (const IntegerSortPath path : available) check_path(run, path, in, shape, gen);
            if (n >= 1) {
                std::vector<std::int64_t> mine = in;
                const auto [lt, gt] = kelvarin::three_way_partition(mine.data(), n);
                // The pivot is the value of the middle block.
                if (!(lt < gt && gt <= n) || !blocks_hold(mine, in, mine[lt], lt, gt))
                    run.fail("three_way_partition blocks", "chosen", shape, n);
                ++run.cases;
            }
            if (run.failed) return 1;
        }
    }
    std::printf("ok %d ran=%s\n", run.cases, ran.c_str());
    return 0;
}
