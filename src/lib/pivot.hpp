// The integer primitives every sort and selection on lists of int64 shares: the per-thread
// pivot generator, the three-way partition and the in-place quicksort. Pure C++; they run
// with the interpreter lock released, on whatever thread calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kelvarin {

// Slices of this length or shorter are insertion-sorted, never partitioned.
inline constexpr std::size_t QUICKSORT_CUTOFF = 16;

// Rearranges a[0, n), n >= 1, around a pivot drawn from this thread's generator and
// returns (lt, gt), 0 <= lt < gt <= n: a[0, lt) < pivot, a[lt, gt) == pivot,
// a[gt, n) > pivot. Seeds the thread's generator on its first call; each call advances
// it one step. Which pivot is taken changes the work done, never a sorted result.
std::pair<std::size_t, std::size_t> three_way_partition(std::int64_t* a, std::size_t n);

// Ascending, in place, any n (0 included). Recurses on the smaller outer block and loops
// on the larger, so the stack depth stays below log2(n) + 1; keys equal to a pivot are
// final after its partition and cost no further pass.
void quicksort_in_place(std::int64_t* a, std::size_t n);

}  // namespace kelvarin
