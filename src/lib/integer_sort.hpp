// The integer primitives every sort and selection on lists of int64 shares: the per-thread
// pivot generator, the three-way partition, the in-place quicksort and the run merge. Pure C++; they run
// with the interpreter lock released, on whatever thread calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kelvarin {

enum class IntegerSortPath;  // integer_sort_kernels.hpp

// Slices of this length or shorter are sorted whole (by insertion or a sorting network),
// never partitioned.
inline constexpr std::size_t QUICKSORT_CUTOFF = 16;

// Rearranges a[0, n), n >= 1, around a pivot drawn from this thread's generator and
// returns (lt, gt), 0 <= lt < gt <= n: a[0, lt) < pivot, a[lt, gt) == pivot,
// a[gt, n) > pivot. Seeds the thread's generator on its first call; each call advances
// it one step. Which pivot is taken changes the work done, never a sorted result. Runs
// the widest kernels the processor has (integer_sort_kernels.hpp).
std::pair<std::size_t, std::size_t> three_way_partition(std::int64_t* a, std::size_t n);

// Ascending, in place, any n (0 included). Recurses on the smaller outer block and loops
// on the larger, so the stack depth stays below log2(n) + 1; keys equal to a pivot are
// final after its partition and cost no further pass.
void quicksort_in_place(std::int64_t* a, std::size_t n);

// The same with the kernels of a given path, which the processor must have; for the tests.
void quicksort_in_place_on(IntegerSortPath path, std::int64_t* a, std::size_t n);

// Ascending, n <= QUICKSORT_CUTOFF: the short sort of the widest path the processor has
// (a sorting network where there is one).
void sort_short_slice(std::int64_t* a, std::size_t n);

// Ascending insertion sort of a[0, n).
void insertion_sort(std::int64_t* a, std::size_t n);

// Writes the merge of the ascending runs a and b at out; ties come from a, the earlier run.
void merge_sorted_runs(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb,
                       std::int64_t* out);

}  // namespace kelvarin
