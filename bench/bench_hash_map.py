"""KelvHashMap insert/get/remove/contains against a dict doing the same work, at 10^3,
10^5 and 10^6 keys, random and sequential.

Reports "KelvHashMap.<op> n=<n> <keys> vs dict" through bench/timing.py.
Run: PYTHONPATH=<build dir> python bench/bench_hash_map.py [--quick]
"""

import argparse
import random

from kelvarin import KelvHashMap
from timing import best_of, compare, report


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

    def remove_all_map(mm):
        rm = mm.remove
        for k in keys:
            rm(k)

    def remove_all_dict(dd):
        pop = dd.pop
        for k in keys:
            pop(k, None)

    for name, (native, peer) in cases.items():
        compare(f"KelvHashMap.{name} n={n} {kind}", native, "dict", peer, repeat=repeat)
    # Each removal pass starts from a full table; the filling is not timed.
    report(f"KelvHashMap.remove n={n} {kind}", best_of(remove_all_map, repeat=repeat, setup=fill_map),
           "dict", best_of(remove_all_dict, repeat=repeat, setup=fill_dict))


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
