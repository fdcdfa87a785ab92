// The module's unstable in-place comparison sort, under a caller-given comes-before test
// `less(a, b)`. Used by quicksort_f64, median and top_k.
//
// - Fewer than 2 elements: left alone, no comparison.
// - 2 to 20 elements: straight insertion. Each element moves left past every predecessor
//   it comes before and stops at the first one it does not; equal elements keep their
//   input order. Short lists are fixed to the bit by this rule, NaN and signed zeros
//   included (a NaN under a < b stops everything at it and never moves).
// - Longer: introsort. Quicksort with a median-of-three (ninther for large slices) pivot,
//   a branch-free partition, equal keys dropped in one pass when a pivot repeats the one
//   before it, recursion on the smaller side, and heapsort once the depth budget
//   (2 * floor(log2 n)) runs out, so the worst case stays O(n log n) comparisons.
//
// The test need not be a strict weak order (NaN under a < b): every loop is bounded by
// explicit indices rather than by a sentinel the comparison is trusted to stop at, each
// partition places its pivot and shrinks the range, and elements only move within the
// slice (a held element is put back on unwind), so the sort always ends, stays inside
// the slice and leaves a permutation of it.
// A test that throws ends the sort at once; the exception reaches the caller.
// For n >= 2 every element takes part in at least one comparison.
#pragma once

#include <cstddef>
#include <utility>

namespace kelvarin {

inline constexpr std::size_t kSortInsertionMax = 20;

namespace sort_detail {

template <class T, class Less>
void insertion_sort(T* a, std::size_t n, Less& less) {
    for (std::size_t i = 1; i < n; ++i) {
        T held = a[i];
        std::size_t j = i;
        try {
            while (j > 0 && less(held, a[j - 1])) {
                a[j] = a[j - 1];
                --j;
            }
        } catch (...) {
            a[j] = held;  // keep the slice a permutation
            throw;
        }
        a[j] = held;
    }
}

template <class T, class Less>
void sift_down(T* a, std::size_t n, std::size_t root, Less& less) {
    for (;;) {
        std::size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && less(a[child], a[child + 1])) ++child;
        if (!less(a[root], a[child])) return;
        std::swap(a[root], a[child]);
        root = child;
    }
}

template <class T, class Less>
void heap_sort(T* a, std::size_t n, Less& less) {
    if (n < 2) return;
    for (std::size_t i = n / 2; i-- > 0;) sift_down(a, n, i, less);
    for (std::size_t end = n - 1; end > 0; --end) {
        std::swap(a[0], a[end]);
        sift_down(a, end, 0, less);
    }
}

// Index of the median of a[i], a[j], a[k] under `less` (any of them when inconsistent).
template <class T, class Less>
std::size_t median_of_three(const T* a, std::size_t i, std::size_t j, std::size_t k, Less& less) {
    if (less(a[j], a[i])) std::swap(i, j);
    if (less(a[k], a[j])) {
        j = k;
        if (less(a[j], a[i])) j = i;
    }
    return j;
}

// Moves the elements e of a[0, n), n >= 1, for which goes_left(e, pivot) to the front and
// returns their count. Branch-free (the test only decides how far the boundary moves) and
// one test per element. A hole travels through the slice: one element is held out while
// the others shift, and it is put back on unwind, so a throwing test leaves a permutation.
template <class T, class Test>
std::size_t partition_branchless(T* a, std::size_t n, const T& pivot, Test&& goes_left) {
    const T held = a[0];
    std::size_t hole = 0;
    std::size_t left = 0;
    try {
        for (std::size_t r = 1; r < n; ++r) {
            const bool r_left = goes_left(a[r], pivot);
            a[hole] = a[left];
            a[left] = a[r];
            hole = r;
            left += r_left;
        }
    } catch (...) {
        a[hole] = held;
        throw;
    }
    a[hole] = a[left];
    a[left] = held;
    left += goes_left(held, pivot);
    return left;
}

template <class T, class Less>
std::size_t choose_pivot(const T* a, std::size_t n, Less& less) {
    const std::size_t mid = n / 2;
    if (n < 128) return median_of_three(a, 0, mid, n - 1, less);
    const std::size_t s = n / 8;
    return median_of_three(a, median_of_three(a, 0, s, 2 * s, less), median_of_three(a, mid - s, mid, mid + s, less),
                           median_of_three(a, n - 1 - 2 * s, n - 1 - s, n - 1, less), less);
}

// Quicksort loop. `has_predecessor`: a[-1] exists and comes before nothing in a[0, n)
// (it is an earlier pivot); when the new pivot does not come after it, the pivot's
// equals are gathered to the front and dropped at once, so runs of equal keys cost one
// pass. Under an inconsistent test a[-1] is still inside the caller's slice.
template <class T, class Less>
void introsort(T* a, std::size_t n, Less& less, unsigned depth, bool has_predecessor) {
    while (n > kSortInsertionMax) {
        if (depth == 0) {
            heap_sort(a, n, less);
            return;
        }
        --depth;
        std::swap(a[0], a[choose_pivot(a, n, less)]);
        const T pivot = a[0];
        if (has_predecessor && !less(a[-1], pivot)) {
            const std::size_t equal =
                1 + partition_branchless(a + 1, n - 1, pivot, [&less](const T& e, const T& p) { return !less(p, e); });
            a += equal;
            n -= equal;
            continue;
        }
        const std::size_t p =
            partition_branchless(a + 1, n - 1, pivot, [&less](const T& e, const T& q) { return less(e, q); });
        std::swap(a[0], a[p]);
        const std::size_t left = p;
        const std::size_t right = n - p - 1;
        if (left < right) {
            introsort(a, left, less, depth, has_predecessor);
            a += p + 1;
            n = right;
            has_predecessor = true;
        } else {
            introsort(a + p + 1, right, less, depth, true);
            n = left;
        }
    }
    insertion_sort(a, n, less);
}

inline unsigned floor_log2(std::size_t n) {
    unsigned r = 0;
    while (n >>= 1) ++r;
    return r;
}

}  // namespace sort_detail

template <class T, class Less>
void unstable_sort_by(T* data, std::size_t n, Less less) {
    if (n < 2) return;
    if (n <= kSortInsertionMax) {
        sort_detail::insertion_sort(data, n, less);
        return;
    }
    sort_detail::introsort(data, n, less, 2 * sort_detail::floor_log2(n), false);
}

// Ascending under the plain a < b (quicksort_f64).
void sort_floats_unstable(double* data, std::size_t n);

// Ascending under a < b where any comparison involving NaN is the missing-value fault
// (median): for n >= 2 a NaN anywhere ends the sort with that fault.
void sort_floats_unstable_nan_fault(double* data, std::size_t n);

}  // namespace kelvarin
