"""Every list function given a NumPy array, against the same call on the list of its values.

A 1-D float64 array for the float-list functions, a 1-D int64 array for the int-list ones
and a 2-D float64 array (rows of 8, or square where the function needs it) for the
row-matrix ones, against `a.tolist()`, at 10^3 to 10^7 items. Each pair is timed
interleaved, median of the rounds, through bench/timing.py. The comparison reported is list
time / array time (goal: at least 1, the array no slower); the table at the end gives the
other way round, array time / list time, per function and size.

    python bench/bench_list_arrays.py [--sizes 1000 ... 10000000] [--rounds 5] [--quick]
                                      [--functions NAME ...]
"""

import argparse
import math

import numpy as np

import kelvarin
from timing import interleaved_medians, report

GOAL = 1.0
ROW_WIDTH = 8
# A square matrix of n items costs n^1.5 to solve; above this the solve alone takes seconds.
SQUARE_MAX_ITEMS = 10**6


def float_list(n, rng):
    return rng.uniform(-1e9, 1e9, size=n)


def int_list(n, rng):
    return rng.integers(-(2**62), 2**62, size=n, dtype=np.int64)


def rows(n, rng):
    return rng.normal(size=(max(1, n // ROW_WIDTH), ROW_WIDTH))


def square(n, rng):
    side = max(1, math.isqrt(n))
    return rng.normal(size=(side, side)) + side * np.eye(side)


# name -> (maker of the argument array for about n items, the call on one argument)
FUNCTIONS = {
    "mean": (float_list, kelvarin.mean),
    "median": (float_list, kelvarin.median),
    "variance": (float_list, kelvarin.variance),
    "std_dev": (float_list, kelvarin.std_dev),
    "quicksort_f64": (float_list, kelvarin.quicksort_f64),
    "dot_product": (float_list, lambda x: kelvarin.dot_product(x, x)),
    "quicksort": (int_list, kelvarin.quicksort),
    "mergesort": (int_list, kelvarin.mergesort),
    "parallel_sort": (int_list, kelvarin.parallel_sort),
    "dedup": (int_list, kelvarin.dedup),
    "binary_search": (int_list, lambda x: kelvarin.binary_search(x, 0)),
    "kth_smallest": (int_list, lambda x: kelvarin.kth_smallest(x, 1 + len(x) // 2)),
    "top_k": (int_list, lambda x: kelvarin.top_k(x, 10)),
    "matmul": (rows, lambda m: kelvarin.matmul(m, [[1.0] * 4] * ROW_WIDTH)),
    "pairwise_cosine": (rows, lambda m: kelvarin.pairwise_cosine(m, [[1.0] * ROW_WIDTH] * 4)),
    "pairwise_manhattan": (rows, lambda m: kelvarin.pairwise_manhattan(m, [[1.0] * ROW_WIDTH] * 4)),
    "kmeans": (rows, lambda m: kelvarin.kmeans(m, 4, 5, 1e-4)),
    "determinant": (square, kelvarin.determinant),
    "matrix_inverse": (square, kelvarin.matrix_inverse),
}


def bench_one(name, n, rounds, rng):
    make, call = FUNCTIONS[name]
    if make is square and n > SQUARE_MAX_ITEMS:
        return None
    array = make(n, rng)
    values = array.tolist()
    assert call(array) == call(values), name
    t = interleaved_medians({"list": lambda: call(values), "array": lambda: call(array)}, rounds=rounds)
    report(f"{name}, {array.dtype} array of {array.size:,}", t["array"], "the same list", t["list"], goal=GOAL)
    return t["array"] / t["list"]


def print_ratios(names, sizes, ratios):
    print()
    print("array time / list time (below 1: the array is faster)")
    width = max(len(n) for n in names)
    print(" " * width + "".join(f"{f'10^{round(math.log10(s))}':>9}" for s in sizes))
    for name in names:
        cells = [ratios.get((name, s)) for s in sizes]
        print(f"{name:<{width}}" + "".join(f"{'-' if c is None else f'{c:.3f}':>9}" for c in cells))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5, 10**6, 10**7])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--functions", nargs="+", choices=list(FUNCTIONS), default=list(FUNCTIONS))
    parser.add_argument("--quick", action="store_true", help="10^3 to 10^5 items, 3 rounds")
    args = parser.parse_args()
    if args.quick:
        args.sizes = [10**3, 10**4, 10**5]
        args.rounds = 3
    rng = np.random.default_rng(2024)
    ratios = {}
    for n in args.sizes:
        for name in args.functions:
            ratios[(name, n)] = bench_one(name, n, args.rounds, rng)
    print_ratios(args.functions, args.sizes, ratios)


if __name__ == "__main__":
    main()
