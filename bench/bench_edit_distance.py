"""levenshtein against a bit-parallel edit-distance library (rapidfuzz, a benchmark peer only).

Prints, per alphabet and length, the ratio peer time / kelvarin time (above 1: kelvarin is
faster) beside its goal. Both run in this process, interleaved call batch by call batch, and
the ratio is the median over the rounds. With --before PATH, an older build of the module
(its kelvarin.abi3.so) is timed in the same rounds and its ratio printed alongside.

    python bench/bench_edit_distance.py [--rounds 7] [--before /path/to/kelvarin.abi3.so]
"""

import argparse
import importlib.util
import os
import random
import statistics
import sys
import time

try:
    from rapidfuzz.distance import Levenshtein as peer
except ImportError:
    sys.exit("bench_edit_distance: needs the benchmark peer: pip install rapidfuzz")

ALPHABETS = {"dna": "ACGT", "printable": "".join(chr(c) for c in range(32, 127))}
LENGTHS = [8, 16, 32, 64, 65, 100, 128, 200, 256, 257, 500, 1000, 2000, 5000, 10000, 20000, 50000]
# Goals: at least this ratio at these lengths, at least 1.0 everywhere else.
GOALS = {2000: 1.5, 10000: 1.5}
PAIRS = 8  # distinct string pairs per length, cycled through


def load_module(path):
    spec = importlib.util.spec_from_file_location("kelvarin", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    del sys.modules["kelvarin"]  # the current build imports under the same name next
    return module


def batch_seconds(fn, pairs, reps):
    start = time.perf_counter()
    for i in range(reps):
        a, b = pairs[i % len(pairs)]
        fn(a, b)
    return (time.perf_counter() - start) / reps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--before", help="kelvarin.abi3.so of an older build, timed alongside")
    args = parser.parse_args()
    before = load_module(args.before) if args.before else None
    import kelvarin

    contenders = [("kelvarin", kelvarin.levenshtein), ("peer", peer.distance)]
    if before is not None:
        contenders.append(("before", before.levenshtein))
    cpus = len(os.sched_getaffinity(0))
    print(f"levenshtein vs rapidfuzz.distance.Levenshtein.distance; {cpus} logical processors "
          f"(single-threaded call); ratio = peer time / kelvarin time, median of {args.rounds} rounds")
    header = f"  {'alphabet':<10} {'length':>6} {'kelvarin':>11} {'peer':>11} {'ratio':>7} {'goal':>6}"
    if before is not None:
        header += f" {'before':>7}"
    print(header)
    rng = random.Random(2024)
    misses = []
    for name, chars in ALPHABETS.items():
        for n in LENGTHS:
            pairs = [("".join(rng.choice(chars) for _ in range(n)), "".join(rng.choice(chars) for _ in range(n)))
                     for _ in range(PAIRS)]
            for a, b in pairs:
                results = {fn(a, b) for _, fn in contenders}
                assert len(results) == 1, (name, n, results)
            # About 20 ms of kelvarin work per batch at the old speed.
            reps = max(3, int(2e7 / (n * n / 8 + 2000)))
            times = {label: [] for label, _ in contenders}
            for r in range(args.rounds):
                order = contenders if r % 2 == 0 else contenders[::-1]
                for label, fn in order:
                    times[label].append(batch_seconds(fn, pairs, reps))
            ours = times["kelvarin"]
            ratio = statistics.median(p / k for p, k in zip(times["peer"], ours))
            goal = GOALS.get(n, 1.0)
            line = (f"  {name:<10} {n:>6} {statistics.median(ours) * 1e6:>9.2f}us "
                    f"{statistics.median(times['peer']) * 1e6:>9.2f}us {ratio:>6.2f}x {goal:>5.1f}x")
            if before is not None:
                line += f" {statistics.median(p / k for p, k in zip(times['peer'], times['before'])):>6.2f}x"
            if ratio < goal:
                line += "   below goal"
                misses.append((name, n))
            print(line, flush=True)
    print(f"  {len(misses)} of {len(ALPHABETS) * len(LENGTHS)} below goal" + (f": {misses}" if misses else ""))


if __name__ == "__main__":
    main()
