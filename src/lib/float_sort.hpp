// The module's unstable in-place comparison sort, under a caller-given comes-before test
// `less(a, b)`. Used by quicksort_f64, median and top_k.
//
// - Fewer than 2 elements: left alone, no comparison.
// - 2 to 20 elements: straight insertion. Each element moves left past every predecessor
//   it comes before and stops at the first one it does not; equal elements keep their
//   input order. Short lists are fixed to the bit by this rule, NaN and signed zeros
//   included (a NaN under a < b stops everything at it and never moves).
// - Longer: introsort. Quicksort with a median-of-three (ninther for large slices) pivot
//   and a partition that stops on equal elements from both sides, so runs of equal keys
//   split evenly; recursion on the smaller side; heapsort once the depth budget
//   (2 * floor(log2 n)) runs out, so the worst case stays O(n log n) comparisons.
//
// The test need not be a strict weak order (NaN under a < b): every scan is bounded by
// explicit indices rather than by a sentinel the comparison is trusted to stop at, and
// elements only move by exchanges (insertion restores its held element on unwind), so
// the sort always ends, stays inside the slice and leaves a permutation of it.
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

// Partitions a[0, n), n >= 2, around a chosen pivot; returns its final index p with
// nothing after p coming before the pivot and nothing before p coming after it.
template <class T, class Less>
std::size_t partition(T* a, std::size_t n, Less& less) {
    const std::size_t mid = n / 2;
    std::size_t p;
    if (n >= 128) {
        const std::size_t s = n / 8;
        p = median_of_three(a, median_of_three(a, 0, s, 2 * s, less), median_of_three(a, mid - s, mid, mid + s, less),
                            median_of_three(a, n - 1 - 2 * s, n - 1 - s, n - 1, less), less);
    } else {
        p = median_of_three(a, 0, mid, n - 1, less);
    }
    std::swap(a[0], a[p]);
    const T pivot = a[0];
    std::size_t i = 1;
    std::size_t j = n - 1;
    for (;;) {
        while (i <= j && less(a[i], pivot)) ++i;
        while (i <= j && less(pivot, a[j])) --j;  // j >= i - 1 >= 0 throughout
        if (i >= j) break;
        std::swap(a[i], a[j]);
        ++i;
        --j;
    }
    std::swap(a[0], a[j]);
    return j;
}

template <class T, class Less>
void introsort(T* a, std::size_t n, Less& less, unsigned depth) {
    while (n > kSortInsertionMax) {
        if (depth == 0) {
            heap_sort(a, n, less);
            return;
        }
        --depth;
        const std::size_t p = partition(a, n, less);
        const std::size_t left = p;
        const std::size_t right = n - p - 1;
        if (left < right) {
            introsort(a, left, less, depth);
            a += p + 1;
            n = right;
        } else {
            introsort(a + p + 1, right, less, depth);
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
    sort_detail::introsort(data, n, less, 2 * sort_detail::floor_log2(n));
}

// Ascending under the plain a < b (quicksort_f64).
void sort_floats_unstable(double* data, std::size_t n);

// Ascending under a < b where any comparison involving NaN is the missing-value fault
// (median): for n >= 2 a NaN anywhere ends the sort with that fault.
void sort_floats_unstable_nan_fault(double* data, std::size_t n);

}  // namespace kelvarin
