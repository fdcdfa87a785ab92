"""Reading a list into native numbers, and quicksort as a whole call, against NumPy.

The copy-in is timed as kelvarin.binary_search(l, 0) for ints (it reads the list, then
about log2(n) elements) and kelvarin.mean(l) for floats (one sum after the read), against
np.array(l); both are reported per element. quicksort and
quicksort_f64 are timed against the round trip np.sort(np.array(l)).tolist(). A 1-D
int64 or float64 array given where a list is expected is copied as a block: quicksort and
quicksort_f64 of an array are timed against the same call on the list of its values, at each
of --array-sizes (the ratio is then the array's time over the list's; bench_list_arrays.py
does this for every list function). Each pair is timed interleaved,
median of the rounds, through bench/timing.py.

    python bench/bench_conversion.py [--n 1000000] [--rounds 7] [--quick] [--array-sizes 10000 100000 1000000]
"""

import argparse
import random

import numpy as np

import kelvarin
from timing import interleaved_medians, report

CONVERSION_GOAL = 1.0  # at or below NumPy's time per element
QUICKSORT_GOAL = 0.9


def lists(n, rng):
    full = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    # The same objects in another order: each item is read from anywhere in memory.
    shuffled = list(full)
    rng.shuffle(shuffled)
    return {
        "small ints": [rng.randrange(0, 1000) for _ in range(n)],
        "full-range ints": full,
        "full-range ints, shuffled": shuffled,
        "floats": [rng.uniform(-1e9, 1e9) for _ in range(n)],
    }


def bench_copy_in(name, data, rounds):
    n = len(data)
    floats = isinstance(data[0], float)
    ours = (lambda: kelvarin.mean(data)) if floats else (lambda: kelvarin.binary_search(data, 0))
    t = interleaved_medians({"ours": ours, "numpy": lambda: np.array(data)}, rounds=rounds)
    report(f"list -> {'float64' if floats else 'int64'}, {name}, n={n:,} (per element)", t["ours"] / n,
           "np.array(l)", t["numpy"] / n, goal=None if floats else CONVERSION_GOAL)


def bench_sort(name, data, rounds):
    n = len(data)
    floats = isinstance(data[0], float)
    fn = kelvarin.quicksort_f64 if floats else kelvarin.quicksort
    assert fn(data) == sorted(data)
    t = interleaved_medians({"ours": lambda: fn(data), "numpy": lambda: np.sort(np.array(data)).tolist()},
                            rounds=rounds)
    report(f"{fn.__name__}, {name}, n={n:,}", t["ours"], "np.sort(np.array(l)).tolist()", t["numpy"],
           goal=None if floats else QUICKSORT_GOAL)


def bench_array_as_list(n, rounds, rng):
    ints = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    floats = [rng.uniform(-1e9, 1e9) for _ in range(n)]
    for fn, data, dtype in ((kelvarin.quicksort, ints, np.int64), (kelvarin.quicksort_f64, floats, np.float64)):
        array = np.array(data, dtype=dtype)
        assert fn(array) == fn(data)
        t = interleaved_medians({"list": lambda: fn(data), "array": lambda: fn(array)}, rounds=rounds)
        report(f"{fn.__name__} of a list, n={n:,}", t["list"], f"{fn.__name__} of the same values as a 1-D "
               f"{np.dtype(dtype).name} array", t["array"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--array-sizes", type=int, nargs="+", default=[10**4, 10**5, 10**6])
    parser.add_argument("--quick", action="store_true", help="n = 10^5, arrays of 10^5")
    args = parser.parse_args()
    if args.quick:
        args.n = 10**5
        args.array_sizes = [10**5]
    rng = random.Random(2024)
    data = lists(args.n, rng)
    for name in ("small ints", "full-range ints", "full-range ints, shuffled", "floats"):
        bench_copy_in(name, data[name], args.rounds)
    for name in ("full-range ints", "small ints", "floats"):
        bench_sort(name, data[name], args.rounds)
    for n in args.array_sizes:
        bench_array_as_list(n, args.rounds, rng)


if __name__ == "__main__":
    main()
