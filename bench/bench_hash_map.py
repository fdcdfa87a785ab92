"""KelvHashMap insert/get/remove/contains against a dict doing the same work, at 10^3,
10^5 and 10^6 keys, random and sequential.

Prints "KelvHashMap.<op> n=<n> <keys> vs dict: <ratio>x time" (below 1 is faster than dict).
Run: PYTHONPATH=<build dir> python bench/bench_hash_map.py [--quick]
"""

import argparse
import random
import time

from kelvarin import KelvHashMap


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def run(n, kind, repeat):
    rng = random.Random(n)
    keys = list(range(n)) if kind == "sequential" else [rng.randrange(-(2**63), 2**63) for _ in range(n)]
    missing = [k + 1 for k in keys] if kind == "sequential" else [rng.randrange(-(2**63), 2**63) for _ in range(n)]

    def fill_map():
        m = KelvHashMap()
        ins = m.insert
        for k in keys:
            ins(k, k)
        return m

    def fill_dict():
        d = {}
        for k in keys:
            d[k] = k
        return d

    m, d = fill_map(), fill_dict()
    mget, dget = m.get, d.get
    mcontains = m.contains

    cases = {
        "insert": (fill_map, fill_dict),
        "get": (lambda: [mget(k) for k in keys], lambda: [dget(k) for k in keys]),
        "get (absent)": (lambda: [mget(k) for k in missing], lambda: [dget(k) for k in missing]),
        "contains": (lambda: [mcontains(k) for k in keys], lambda: [k in d for k in keys]),
    }

    def remove_all_map():
        mm = fill_map()
        rm = mm.remove
        t0 = time.perf_counter()
        for k in keys:
            rm(k)
        return time.perf_counter() - t0

    def remove_all_dict():
        dd = fill_dict()
        pop = dd.pop
        t0 = time.perf_counter()
        for k in keys:
            pop(k, None)
        return time.perf_counter() - t0

    for name, (native, peer) in cases.items():
        ratio = best_of(native, repeat) / best_of(peer, repeat)
        print(f"KelvHashMap.{name} n={n} {kind} vs dict: {ratio:.2f}x time")
    ratio = min(remove_all_map() for _ in range(repeat)) / min(remove_all_dict() for _ in range(repeat))
    print(f"KelvHashMap.remove n={n} {kind} vs dict: {ratio:.2f}x time")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sizes = [1_000, 100_000] if args.quick else [1_000, 100_000, 1_000_000]
    for n in sizes:
        for kind in ("sequential", "random"):
            run(n, kind, repeat=3 if n >= 1_000_000 else 5)


if __name__ == "__main__":
    main()
