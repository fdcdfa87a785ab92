"""Sorting, selection and search on lists, against the standard library and NumPy.

Prints ratios measured in this run: peer time / kelvarin time, above 1 means kelvarin is faster.

Every kelvarin call copies the list in (an IntList/FloatList) and builds a list out; the
native phase is estimated by taking away the copy-in (timed as binary_search over the
same list, which copies it and then reads about log2(n) elements) and the list-out
(timed as NumPy's tolist of the same values). NumPy's three phases are timed apart.

Each comparison goes through bench/timing.py. The integer sorts and selections partition
with the widest kernels the processor has (AVX-512, else AVX2, else scalar). The features
those are built for are printed first as /proc/cpuinfo lists them: the module asks the
processor itself, and under emulation or masked flags the two can differ, so no path is
named from them.

    python bench/bench_sorts.py [--sizes 1000000 10000000] [--repeat 3] [--quick] [--parallel-only]
                                [--parallel-sizes 100000 4000000] [--parallel-kinds full small]
                                [--against-sorted-only] [--against-sorted-sizes 10 1000 1000000]
"""

import argparse
import bisect
import heapq
import random
import threading

import numpy as np

import kelvarin
from timing import best_of, cpu_count, interleaved_medians, report


def processor_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


# The /proc/cpuinfo names of features the vector kernels are built for (pni is SSE3).
KERNEL_FLAGS = ("avx512f", "avx2", "avx", "xsave", "sse4_2", "sse4_1", "ssse3", "pni", "popcnt")


def bench_int_sorts(n, repeat, rng):
    print(f"\nint64 sorts, n = {n:,} (random over the whole int64 range)")
    data = [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    expected = sorted(data)
    for fn in (kelvarin.quicksort, kelvarin.mergesort, kelvarin.parallel_sort):
        assert fn(data) == expected

    t_sorted = best_of(lambda: sorted(data), repeat=repeat)
    t_in = best_of(lambda: np.asarray(data, dtype=np.int64), repeat=repeat)
    arr = np.asarray(data, dtype=np.int64)
    t_np_sort = best_of(lambda: np.sort(arr), repeat=repeat)
    sorted_arr = np.sort(arr)
    t_out = best_of(lambda: sorted_arr.tolist(), repeat=repeat)
    t_numpy = t_in + t_np_sort + t_out
    t_copy_in = best_of(lambda: kelvarin.binary_search(data, 0), repeat=repeat)
    print(f"  conversion: kelvarin copy-in {t_copy_in * 1e3:.1f} ms, list-out {t_out * 1e3:.1f} ms;"
          f" numpy asarray {t_in * 1e3:.1f} ms, np.sort alone {t_np_sort * 1e3:.1f} ms")

    avx512 = {"avx512f", "popcnt"} <= processor_flags()
    for name, fn in (("quicksort", kelvarin.quicksort), ("mergesort", kelvarin.mergesort),
                     ("parallel_sort", kelvarin.parallel_sort)):
        total = best_of(lambda: fn(data), repeat=repeat)
        native = max(total - t_copy_in - t_out, 1e-9)
        # The goals of the partition at AVX-512 width, for a million elements.
        goals = (1.0, 0.5) if fn is kelvarin.quicksort and n == 10**6 and avx512 else (None, None)
        report(f"{name} (whole call)", total, "sorted()", t_sorted)
        report(f"{name} (whole call)", total, "np.sort(np.asarray(l)).tolist()", t_numpy, goal=goals[0])
        report(f"{name} (native phase, estimated)", native, "np.sort (native phase)", t_np_sort, goal=goals[1])

    for k in (10, 1000):
        total = best_of(lambda: kelvarin.top_k(data, k), repeat=repeat)
        assert kelvarin.top_k(data, k) == expected[::-1][:k]
        report(f"top_k k={k}", total, "heapq.nlargest", best_of(lambda: heapq.nlargest(k, data), repeat=repeat))
        report(f"top_k k={k}", total, "sorted(reverse)[:k]",
               best_of(lambda: sorted(data, reverse=True)[:k], repeat=repeat))
    k = n // 2
    total = best_of(lambda: kelvarin.kth_smallest(data, k), repeat=repeat)
    report("kth_smallest k=n/2", total, "np.partition incl. asarray",
           best_of(lambda: np.partition(np.asarray(data), k - 1)[k - 1], repeat=repeat))
    report("kth_smallest k=n/2", total, "sorted()[k-1]", t_sorted)


# Element kinds for parallel_sort against quicksort: the conversions in and out hold the
# interpreter lock on one thread, and their share of a call depends on the kind.
PARALLEL_KINDS = {
    "full": ("random over the whole int64 range", lambda rng: rng.randrange(-(2**63), 2**63)),
    "small": ("random in [0, 1000)", lambda rng: rng.randrange(1000)),
}


def bench_parallel_vs_quicksort(rounds, sizes=(4_000_000,), kinds=("full",)):
    """parallel_sort against quicksort, whole calls, interleaved; the goal is for 4M random
    full-range ints on 8 logical processors."""
    for kind in kinds:
        label, draw = PARALLEL_KINDS[kind]
        for n in sizes:
            print(f"\nparallel_sort vs quicksort, n = {n:,}, {label}, {cpu_count()} logical processors"
                  " (the goal is for 4,000,000 whole-range ints on 8)")
            rng = random.Random(4)
            data = [draw(rng) for _ in range(n)]
            assert kelvarin.parallel_sort(data) == kelvarin.quicksort(data)
            t = interleaved_medians({"quicksort": lambda: kelvarin.quicksort(data),
                                     "parallel_sort": lambda: kelvarin.parallel_sort(data)}, rounds=rounds)
            goal = 1.4 if n == 4_000_000 and kind == "full" else None
            case = f"parallel_sort n={n:,} {kind} ints"
            report(f"{case} (whole call)", t["parallel_sort"], "quicksort (whole call)", t["quicksort"], goal=goal)
            # The copy-in and list-out every call pays, taken away to estimate the native phases.
            cut = best_of(lambda: kelvarin.binary_search(data, 0), repeat=3)
            as_array = np.sort(np.asarray(data, dtype=np.int64))
            cut += best_of(lambda: as_array.tolist(), repeat=3)
            report(f"{case} (native phase, estimated)", max(t["parallel_sort"] - cut, 1e-9),
                   "quicksort (native phase, estimated)", max(t["quicksort"] - cut, 1e-9))


# List shapes for the sorts against sorted(): sorted() only checks a list that is already in
# order (or reversed), while a kelvarin sort still reads every item in and makes a new int or
# float for every item out. sorted() compares ints below 2^30 faster than larger ones, hence
# the two random int shapes.
SORTED_SHAPES = ("random", "random below 2^30", "sorted", "reversed")
AGAINST_SORTED_SIZES = (10, 100, 1_000, 10_000, 100_000, 1_000_000)


def shaped_list(shape, n, rng, floats):
    if shape == "random":
        if floats:
            return [rng.uniform(-1e9, 1e9) for _ in range(n)]
        return [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    if shape == "random below 2^30":
        return None if floats else [rng.randrange(2**30) for _ in range(n)]
    values = range(n) if shape == "sorted" else range(n, 0, -1)
    return [float(v) for v in values] if floats else list(values)


def bench_against_sorted(sizes, rounds):
    """Each sort against sorted() of the same list, whole calls, interleaved round by round;
    ends with a table of the ratios, sorted() time / kelvarin time."""
    sorts = (("quicksort", kelvarin.quicksort, False), ("mergesort", kelvarin.mergesort, False),
             ("quicksort_f64", kelvarin.quicksort_f64, True), ("parallel_sort", kelvarin.parallel_sort, False))
    print(f"\nsorts against sorted() of the same list, whole calls, {cpu_count()} logical processors"
          " (random: ints over the whole int64 range or below 2^30, floats in [-1e9, 1e9]; sorted: 0..n-1;"
          " reversed: n..1)",
          flush=True)
    rng = random.Random(11)
    ratios = {}
    for n in sizes:
        for shape in SORTED_SHAPES:
            lists = {floats: shaped_list(shape, n, rng, floats) for floats in (False, True)}
            for name, fn, floats in sorts:
                data = lists[floats]
                if data is None:
                    continue
                assert fn(data) == sorted(data)
                t = interleaved_medians({"kelvarin": lambda: fn(data), "sorted": lambda: sorted(data)},
                                        rounds=rounds)
                report(f"{name} n={n:,} {shape}", t["kelvarin"], "sorted()", t["sorted"])
                ratios[name, shape, n] = t["sorted"] / t["kelvarin"]
    print("\nsorted() time / kelvarin time (above 1: kelvarin is faster)")
    print("| sort | list | " + " | ".join(f"{n:,}" for n in sizes) + " |")
    print("|---|---|" + "---:|" * len(sizes))
    for name, _, _ in sorts:
        for shape in SORTED_SHAPES:
            if (name, shape, sizes[0]) in ratios:
                print(f"| `{name}` | {shape} | " + " | ".join(f"{ratios[name, shape, n]:.2f}" for n in sizes) + " |")


def bench_float_sort(n, repeat, rng):
    print(f"\nfloat64 sort, n = {n:,}")
    data = [rng.uniform(-1e9, 1e9) for _ in range(n)]
    assert kelvarin.quicksort_f64(data) == sorted(data)
    total = best_of(lambda: kelvarin.quicksort_f64(data), repeat=repeat)
    report("quicksort_f64", total, "sorted()", best_of(lambda: sorted(data), repeat=repeat))
    report("quicksort_f64", total, "np.sort(np.asarray(l)).tolist()",
           best_of(lambda: np.sort(np.asarray(data)).tolist(), repeat=repeat))


def bench_search(n, repeat, rng):
    print(f"\nbinary_search on a sorted list of {n:,} (every call copies the list in)")
    data = sorted(rng.randrange(0, 4 * n) for _ in range(n))
    targets = [rng.randrange(0, 4 * n) for _ in range(100)]
    ours = best_of(lambda: [kelvarin.binary_search(data, t) for t in targets], repeat=repeat)
    report("binary_search x100", ours, "bisect.bisect_left x100",
           best_of(lambda: [bisect.bisect_left(data, t) for t in targets], repeat=repeat))
    small = data[:: max(1, n // 64)]
    ours = best_of(lambda: [kelvarin.binary_search(small, t) for t in targets * 10], repeat=repeat)
    report(f"binary_search x1000, list of {len(small)}", ours, "bisect.bisect_left x1000",
           best_of(lambda: [bisect.bisect_left(small, t) for t in targets * 50], repeat=repeat))


def bench_patterns(repeat):
    n = 10**6
    print(f"\nadversarial patterns, n = {n:,}: time against a random list (no quadratic blow-up)")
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
        floats = fn is kelvarin.quicksort_f64
        base_list = [float(x) for x in random_list] if floats else random_list
        base = best_of(lambda: fn(base_list), repeat=repeat)
        for shape, data in shapes.items():
            d = [float(x) for x in data] if floats else data
            report(f"{name} {shape} n={n:,}", best_of(lambda: fn(d), repeat=repeat), f"{name} of a random list", base)


def bench_lock_release(repeat):
    n = 2 * 10**6
    print(f"\ninterpreter lock released: two Python threads, each sorting {n:,} elements")
    rng = random.Random(3)
    lists = [[rng.randrange(-(2**63), 2**63) for _ in range(n)] for _ in range(2)]
    for name, fn in (("quicksort", kelvarin.quicksort), ("mergesort", kelvarin.mergesort),
                     ("kth_smallest", lambda l: kelvarin.kth_smallest(l, n // 2))):
        one_after_other = best_of(lambda: [fn(l) for l in lists], repeat=repeat)

        def together():
            threads = [threading.Thread(target=fn, args=(l,)) for l in lists]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        report(f"{name} two threads at once, n={n:,} each", best_of(together, repeat=repeat), "one after the other",
               one_after_other)
    # Copy-in and list-out keep the lock, so only the native phase can overlap: the best
    # two threads can do is to hide one call's native phase behind the other's.
    t_call = best_of(lambda: kelvarin.quicksort(lists[0]), repeat=repeat)
    t_copy = best_of(lambda: kelvarin.binary_search(lists[0], 0), repeat=repeat)
    as_array = np.asarray(lists[0], dtype=np.int64)
    t_out = best_of(lambda: as_array.tolist(), repeat=repeat)
    native = max(t_call - t_copy - t_out, 0.0)
    print(f"  quicksort: {native / t_call:.0%} of a call runs without the lock (estimated);"
          f" best possible two-thread ratio about {(2 * t_call - native) / (2 * t_call):.2f}x time")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one size of 10^5; three rounds at 4M")
    parser.add_argument("--parallel-only", action="store_true", help="only parallel_sort vs quicksort")
    parser.add_argument("--parallel-sizes", type=int, nargs="+", default=[4_000_000],
                        help="list lengths for parallel_sort vs quicksort (default 4,000,000)")
    parser.add_argument("--parallel-kinds", nargs="+", choices=sorted(PARALLEL_KINDS), default=["full"],
                        help="element kinds for parallel_sort vs quicksort (default full)")
    parser.add_argument("--against-sorted-only", action="store_true", help="only the sorts against sorted()")
    parser.add_argument("--against-sorted-sizes", type=int, nargs="+", default=list(AGAINST_SORTED_SIZES),
                        help="list lengths for the sorts against sorted() (default 10 to 1,000,000)")
    args = parser.parse_args()
    flags = processor_flags()
    print("processor features in /proc/cpuinfo (the module asks the processor itself): "
          + ", ".join(f"{f}={'yes' if f in flags else 'no'}" for f in KERNEL_FLAGS), flush=True)
    against_sorted_sizes = [10, 1_000, 100_000] if args.quick else args.against_sorted_sizes
    if args.against_sorted_only:
        bench_against_sorted(against_sorted_sizes, max(5, 2 * args.repeat + 1))
        return
    bench_parallel_vs_quicksort(3 if args.quick else max(5, 2 * args.repeat + 1), args.parallel_sizes,
                                args.parallel_kinds)
    if args.parallel_only:
        return
    if args.quick:
        args.sizes = [10**5]
    rng = random.Random(12345)
    for n in args.sizes:
        repeat = args.repeat if n <= 10**6 else 1
        bench_int_sorts(n, repeat, rng)
        bench_float_sort(n, repeat, rng)
    bench_against_sorted(against_sorted_sizes, 3 if args.quick else max(5, 2 * args.repeat + 1))
    bench_search(10**6, args.repeat, rng)
    bench_patterns(max(1, args.repeat - 1))
    bench_lock_release(args.repeat)


if __name__ == "__main__":
    main()
