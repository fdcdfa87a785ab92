"""Sorting, selection and search on lists, against the standard library and NumPy.

Prints ratios measured in this run: "x time" below 1 means kelvarin is faster.

Every kelvarin call copies the list in (an IntList/FloatList) and builds a list out; the
native phase is estimated by taking away the copy-in (timed as binary_search over the
same list, which copies it and then reads about log2(n) elements) and the list-out
(timed as NumPy's tolist of the same values). NumPy's three phases are timed apart.

    python bench/bench_sorts.py [--sizes 1000000 10000000] [--repeat 3] [--parallel-only] [--before OLD.so]
"""

import argparse
import bisect
import heapq
import importlib.util
import os
import random
import statistics
import sys
import threading
import time

import numpy as np

import kelvarin


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def line(label, ours, theirs, peer):
    print(f"  {label:<44} {ours * 1e3:10.1f} ms   vs {peer:<28} {theirs * 1e3:10.1f} ms   {ours / theirs:6.2f}x time")


def bench_int_sorts(n, repeat, rng):
    print(f"\nint64 sorts, n = {n:,} (random over the whole int64 range)")
    data = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    expected = sorted(data)
    for fn in (kelvarin.quicksort, kelvarin.mergesort, kelvarin.parallel_sort):
        assert fn(data) == expected

    t_sorted = best_of(repeat, lambda: sorted(data))
    t_in = best_of(repeat, lambda: np.asarray(data, dtype=np.int64))
    arr = np.asarray(data, dtype=np.int64)
    t_np_sort = best_of(repeat, lambda: np.sort(arr))
    sorted_arr = np.sort(arr)
    t_out = best_of(repeat, lambda: sorted_arr.tolist())
    t_numpy = t_in + t_np_sort + t_out
    t_copy_in = best_of(repeat, lambda: kelvarin.binary_search(data, 0))
    print(f"  conversion: kelvarin copy-in {t_copy_in * 1e3:.1f} ms, list-out {t_out * 1e3:.1f} ms;"
          f" numpy asarray {t_in * 1e3:.1f} ms, np.sort alone {t_np_sort * 1e3:.1f} ms")

    for name, fn in (("quicksort", kelvarin.quicksort), ("mergesort", kelvarin.mergesort),
                     ("parallel_sort", kelvarin.parallel_sort)):
        total = best_of(repeat, lambda: fn(data))
        native = max(total - t_copy_in - t_out, 1e-9)
        line(f"{name} (whole call)", total, t_sorted, "sorted()")
        line(f"{name} (whole call)", total, t_numpy, "np.sort(np.asarray(l)).tolist()")
        line(f"{name} (native phase, estimated)", native, t_np_sort, "np.sort (native phase)")

    for k in (10, 1000):
        total = best_of(repeat, lambda: kelvarin.top_k(data, k))
        assert kelvarin.top_k(data, k) == expected[::-1][:k]
        line(f"top_k k={k}", total, best_of(repeat, lambda: heapq.nlargest(k, data)), "heapq.nlargest")
        line(f"top_k k={k}", total, best_of(repeat, lambda: sorted(data, reverse=True)[:k]), "sorted(reverse)[:k]")
    k = n // 2
    total = best_of(repeat, lambda: kelvarin.kth_smallest(data, k))
    line("kth_smallest k=n/2", total, best_of(repeat, lambda: np.partition(np.asarray(data), k - 1)[k - 1]),
         "np.partition incl. asarray")
    line("kth_smallest k=n/2", total, t_sorted, "sorted()[k-1]")


def bench_parallel_vs_quicksort(rounds, before_path=None):
    """parallel_sort against quicksort at 4M, whole calls, interleaved; goal 1.4x on 8 processors."""
    n = 4_000_000
    cpus = len(os.sched_getaffinity(0))
    rng = random.Random(4)
    data = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    contenders = {"quicksort": kelvarin.quicksort, "parallel_sort": kelvarin.parallel_sort}
    if before_path:
        spec = importlib.util.spec_from_file_location("kelvarin", before_path)
        before = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(before)
        sys.modules["kelvarin"] = kelvarin
        contenders.update({"quicksort (before)": before.quicksort, "parallel_sort (before)": before.parallel_sort})
    assert kelvarin.parallel_sort(data) == kelvarin.quicksort(data)
    times = {name: [] for name in contenders}
    for r in range(rounds):
        for name, fn in (contenders.items() if r % 2 == 0 else reversed(contenders.items())):
            start = time.perf_counter()
            fn(data)
            times[name].append(time.perf_counter() - start)
    # The copy-in and list-out every call pays, to estimate the native phase.
    t_copy_in = best_of(3, lambda: kelvarin.binary_search(data, 0))
    as_array = np.asarray(sorted(data), dtype=np.int64)
    t_out = best_of(3, lambda: as_array.tolist())

    def ratio(quick, par, native=False):
        cut = t_copy_in + t_out if native else 0.0
        return statistics.median((q - cut) / max(p - cut, 1e-9) for q, p in zip(times[quick], times[par]))

    print(f"\nparallel_sort vs quicksort, n = {n:,}, {cpus} logical processors (the goal is for 8),"
          f" median of {rounds} interleaved rounds; ratio = quicksort time / parallel_sort time")
    for name in contenders:
        print(f"  {name:<24} {statistics.median(times[name]) * 1e3:8.1f} ms")
    print(f"  whole call: {ratio('quicksort', 'parallel_sort'):.2f}x (goal 1.40x);"
          f" native phase, estimated: {ratio('quicksort', 'parallel_sort', native=True):.2f}x")
    if before_path:
        print(f"  before: whole call {ratio('quicksort (before)', 'parallel_sort (before)'):.2f}x;"
              f" native phase {ratio('quicksort (before)', 'parallel_sort (before)', native=True):.2f}x")


def bench_float_sort(n, repeat, rng):
    print(f"\nfloat64 sort, n = {n:,}")
    data = [rng.uniform(-1e9, 1e9) for _ in range(n)]
    assert kelvarin.quicksort_f64(data) == sorted(data)
    total = best_of(repeat, lambda: kelvarin.quicksort_f64(data))
    line("quicksort_f64", total, best_of(repeat, lambda: sorted(data)), "sorted()")
    line("quicksort_f64", total, best_of(repeat, lambda: np.sort(np.asarray(data)).tolist()),
         "np.sort(np.asarray(l)).tolist()")


def bench_search(n, repeat, rng):
    print(f"\nbinary_search on a sorted list of {n:,} (every call copies the list in)")
    data = sorted(rng.randrange(0, 4 * n) for _ in range(n))
    targets = [rng.randrange(0, 4 * n) for _ in range(20)]
    ours = best_of(repeat, lambda: [kelvarin.binary_search(data, t) for t in targets])
    line("binary_search x20", ours, best_of(repeat, lambda: [bisect.bisect_left(data, t) for t in targets]),
         "bisect.bisect_left x20")
    small = data[:: max(1, n // 64)]
    ours = best_of(repeat, lambda: [kelvarin.binary_search(small, t) for t in targets * 50])
    line(f"binary_search x1000, list of {len(small)}", ours,
         best_of(repeat, lambda: [bisect.bisect_left(small, t) for t in targets * 50]), "bisect.bisect_left x1000")


def bench_patterns(repeat):
    n = 10**6
    print(f"\nadversarial patterns, n = {n:,}: time relative to a random list (no quadratic blow-up)")
    rng = random.Random(7)
    random_list = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    shapes = {
        "sorted": list(range(n)),
        "reversed": list(range(n, 0, -1)),
        "all equal": [5] * n,
        "few distinct": [rng.randrange(4) for _ in range(n)],
        "organ pipe": list(range(n // 2)) + list(range(n // 2, 0, -1)),
    }
    for name, fn in (("quicksort", kelvarin.quicksort), ("mergesort", kelvarin.mergesort),
                     ("parallel_sort", kelvarin.parallel_sort), ("quicksort_f64", kelvarin.quicksort_f64)):
        base = best_of(repeat, lambda: fn(random_list if fn is not kelvarin.quicksort_f64 else
                                          [float(x) for x in random_list[:n]]))
        cells = []
        for shape, data in shapes.items():
            d = data if fn is not kelvarin.quicksort_f64 else [float(x) for x in data]
            cells.append(f"{shape} {best_of(repeat, lambda: fn(d)) / base:.2f}x")
        print(f"  {name:<14} " + ", ".join(cells))


def bench_lock_release(repeat):
    n = 2 * 10**6
    print(f"\ninterpreter lock released: two Python threads, each sorting {n:,} elements")
    rng = random.Random(3)
    lists = [[rng.randrange(-(2**63), 2**63) for _ in range(n)] for _ in range(2)]
    for name, fn in (("quicksort", kelvarin.quicksort), ("mergesort", kelvarin.mergesort),
                     ("kth_smallest", lambda l: kelvarin.kth_smallest(l, n // 2))):
        one_after_other = best_of(repeat, lambda: [fn(l) for l in lists])

        def together():
            threads = [threading.Thread(target=fn, args=(l,)) for l in lists]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        both = best_of(repeat, together)
        print(f"  {name:<14} two threads {both * 1e3:8.1f} ms vs one after the other {one_after_other * 1e3:8.1f} ms:"
              f" {both / one_after_other:.2f}x time")
    # Copy-in and list-out keep the lock, so only the native phase can overlap: the best
    # two threads can do is to hide one call's native phase behind the other's.
    t_call = best_of(repeat, lambda: kelvarin.quicksort(lists[0]))
    t_copy = best_of(repeat, lambda: kelvarin.binary_search(lists[0], 0))
    as_array = np.asarray(lists[0], dtype=np.int64)
    t_out = best_of(repeat, lambda: as_array.tolist())
    native = max(t_call - t_copy - t_out, 0.0)
    print(f"  quicksort: {native / t_call:.0%} of a call runs without the lock (estimated);"
          f" best possible two-thread ratio about {(2 * t_call - native) / (2 * t_call):.2f}x time")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="kelvarin.abi3.so of an older build, for parallel_sort vs quicksort")
    parser.add_argument("--parallel-only", action="store_true", help="only parallel_sort vs quicksort at 4M")
    args = parser.parse_args()
    bench_parallel_vs_quicksort(max(5, 2 * args.repeat + 1), args.before)
    if args.parallel_only:
        return
    rng = random.Random(12345)
    for n in args.sizes:
        repeat = args.repeat if n <= 10**6 else 1
        bench_int_sorts(n, repeat, rng)
        bench_float_sort(n, repeat, rng)
    bench_search(10**6, args.repeat, rng)
    bench_patterns(max(1, args.repeat - 1))
    bench_lock_release(args.repeat)


if __name__ == "__main__":
    main()
