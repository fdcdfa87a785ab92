// The kernels of the integer quicksort, one set per instruction set: the three-way
// partition around a given pivot position and the sort of a short slice. Pure C++ with no
// interpreter in sight: integer_sort.cpp draws the pivots and chooses a set once per
// process, and tests/native/integer_sort_kernels_driver.cpp runs every set against the
// scalar one.
//
// Every partition kernel takes a[0, n), n >= 1, and a pivot position p < n, and leaves
// the same blocks for the same input: a[0, lt) < v, a[lt, gt) == v, a[gt, n) > v with
// v = a[p] as it was on entry. Only the order inside a block differs from set to set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "binding/cpu_features.hpp"

namespace kelvarin {

enum class IntegerSortPath { scalar, avx2, avx512 };

struct IntegerSortKernels {
    const char* name;
    std::pair<std::size_t, std::size_t> (*partition)(std::int64_t* a, std::size_t n, std::size_t p);
    // Ascending, n <= QUICKSORT_CUTOFF.
    void (*short_sort)(std::int64_t* a, std::size_t n);
};

// Whether this processor can run a path's kernels.
bool integer_sort_path_available(IntegerSortPath path);

// The kernels of a path; the vector ones only where integer_sort_path_available(path).
const IntegerSortKernels& integer_sort_kernels(IntegerSortPath path);

// The widest path this processor can run.
IntegerSortPath best_integer_sort_path();

// Any processor: a branch-free split into < v and >= v, then, only if other copies of v
// were seen, a second branch-free pass that gathers them; short slices by insertion_sort.
std::pair<std::size_t, std::size_t> partition_scalar(std::int64_t* a, std::size_t n, std::size_t p);

// The same two passes, four lanes at a time; short slices by a sorting network in general
// registers. Built for KV_TARGET_AVX2; only where integer_sort_path_available(avx2).
std::pair<std::size_t, std::size_t> partition_avx2(std::int64_t* a, std::size_t n, std::size_t p);

// The same two passes, eight lanes at a time; short slices by a sorting network in two
// registers. Built for KV_TARGET_AVX512F; only where integer_sort_path_available(avx512).
std::pair<std::size_t, std::size_t> partition_avx512(std::int64_t* a, std::size_t n, std::size_t p);
void network_sort_short_avx512(std::int64_t* a, std::size_t n);

}  // namespace kelvarin
