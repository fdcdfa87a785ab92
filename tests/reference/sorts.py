"""Pure-Python oracles for the sorts, selections and search on lists.

Where the native result is fixed by a particular procedure rather than by the sorted
order alone (short float sorts with NaN or signed zeros, the probe sequence of
binary_search), the procedure is written out here step by step.
"""

from support import bits

INSERTION_MAX = 20
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def insertion_sort(values, comes_before):
    """Straight insertion: each element moves left past every predecessor it comes before."""
    a = list(values)
    for i in range(1, len(a)):
        held = a[i]
        j = i
        while j > 0 and comes_before(held, a[j - 1]):
            a[j] = a[j - 1]
            j -= 1
        a[j] = held
    return a


def short_float_sort(values):
    """quicksort_f64 of 20 or fewer floats under the plain a < b."""
    assert len(values) <= INSERTION_MAX
    return insertion_sort([float(v) for v in values], lambda a, b: a < b)


def binary_search(arr, target):
    """The exact probe sequence: the first index it meets holding `target`, else None."""
    if not arr:
        return None
    lo, hi = 0, len(arr) - 1
    while lo <= hi:
        mid = lo + (hi - lo) // 2
        v = arr[mid]
        if v == target:
            return mid
        if v < target:
            lo = mid + 1
        else:
            if mid == 0:
                return None
            hi = mid - 1
    return None


def kth_smallest(arr, k):
    if k == 0 or k > len(arr):
        raise IndexError("k out of range")
    return sorted(arr)[k - 1]


def top_k(arr, k):
    return sorted(arr, reverse=True)[: min(k, len(arr))]


def is_permutation_of_floats(result, original):
    """The same values, bit patterns counted (-0.0, 0.0 and NaN payloads apart)."""
    return sorted(bits(result).tolist()) == sorted(bits([float(v) for v in original]).tolist())
