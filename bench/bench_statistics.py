"""mean, median, variance, std_dev, dot_product and the list matmul against the standard
library's statistics module (and plain Python loops) and NumPy on the same lists (NumPy's
time includes converting the list to an array, as a caller holding lists would pay it).
Also dedup against list(dict.fromkeys(x)) and levenshtein at 16, 512 and 5,000 characters
against a two-row DP in Python and a row-vectorised one in NumPy.

Reports "<function> n=<n> vs <peer>" through bench/timing.py.
Run: PYTHONPATH=<build dir> python bench/bench_statistics.py [--quick]
"""

import argparse
import os
import random
import statistics
import sys

import numpy as np

import kelvarin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference.edit_distance import levenshtein_two_row, levenshtein_two_row_numpy  # noqa: E402
from timing import best_of, report  # noqa: E402


def compare_peers(label, native, peers):
    t = best_of(native)
    for peer_name, peer in peers:
        report(label, t, peer_name, best_of(peer))


def py_dot(a, b):
    s = -0.0
    for x, y in zip(a, b):
        s += x * y
    return s


def py_matmul(a, b):
    n = len(b[0])
    c = [[0.0] * n for _ in a]
    for i, row in enumerate(a):
        ci = c[i]
        for p, v in enumerate(row):
            if v == 0.0:
                continue
            bp = b[p]
            for j in range(n):
                ci[j] += bp[j] * v
    return c


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rng = random.Random(0)
    sizes = [1_000, 100_000] if args.quick else [1_000, 100_000, 1_000_000]

    for n in sizes:
        x = [rng.gauss(0.0, 1.0) for _ in range(n)]
        y = [rng.gauss(0.0, 1.0) for _ in range(n)]
        compare_peers(f"mean n={n}", lambda: kelvarin.mean(x),
                      [("statistics.fmean", lambda: statistics.fmean(x)), ("numpy", lambda: np.mean(np.array(x)))])
        compare_peers(f"median n={n}", lambda: kelvarin.median(x),
                      [("statistics.median", lambda: statistics.median(x)),
                       ("numpy", lambda: np.median(np.array(x)))])
        if n <= 100_000:
            compare_peers(f"variance n={n}", lambda: kelvarin.variance(x),
                          [("statistics.pvariance", lambda: statistics.pvariance(x))])
        compare_peers(f"variance n={n}", lambda: kelvarin.variance(x), [("numpy", lambda: np.var(np.array(x)))])
        compare_peers(f"std_dev n={n}", lambda: kelvarin.std_dev(x), [("numpy", lambda: np.std(np.array(x)))])
        compare_peers(f"dot_product n={n}", lambda: kelvarin.dot_product(x, y),
                      [("python loop", lambda: py_dot(x, y)), ("numpy", lambda: np.dot(np.array(x), np.array(y)))])

    for n in [16, 64] if args.quick else [16, 64, 200]:
        a = [[rng.random() for _ in range(n)] for _ in range(n)]
        b = [[rng.random() for _ in range(n)] for _ in range(n)]
        peers = [("numpy", lambda: (np.array(a) @ np.array(b)).tolist())]
        if n <= 64:
            peers.append(("python loop", lambda: py_matmul(a, b)))
        compare_peers(f"matmul {n}x{n}", lambda: kelvarin.matmul(a, b), peers)

    for n in sizes:
        values = [rng.randrange(n // 2) for _ in range(n)]
        compare_peers(f"dedup n={n}", lambda: kelvarin.dedup(values),
                      [("list(dict.fromkeys(x))", lambda: list(dict.fromkeys(values)))])

    for n in [16, 512, 5_000]:
        s = "".join(rng.choice("abcdefghij") for _ in range(n))
        t = "".join(rng.choice("abcdefghij") for _ in range(n))
        sb, tb = s.encode(), t.encode()
        peers = [("numpy row DP", lambda: levenshtein_two_row_numpy(sb, tb))]
        if n <= 512:
            peers.append(("python DP", lambda: levenshtein_two_row(sb, tb)))
        compare_peers(f"levenshtein n={n}", lambda: kelvarin.levenshtein(s, t), peers)


if __name__ == "__main__":
    main()
