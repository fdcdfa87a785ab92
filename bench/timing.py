"""The benchmarks' one timer and their one kind of result: kelvarin's time against a peer's.

Every script times with best_of (or median_of, same arguments) and hands each comparison
to report, which prints "<case> vs <peer>: <ratio>x time (...)" with the ratio kelvarin
time / peer time (below 1 is faster than the peer). Under bench/run.py the comparisons
go to the runner instead, which prints them all as one table.
"""

import json
import math
import os
import statistics
import time

ROUND_SECONDS = 0.02  # a round lasts at least this long, so the clock's resolution does not show
MAX_NUMBER = 100_000
RECORDS = os.environ.get("KELVARIN_BENCH_RECORDS")  # set by bench/run.py


def timings(fn, *, repeat=5, number=None, setup=None):
    """Seconds per call of fn, one value for each of `repeat` rounds. A round makes `number`
    calls; by default as many as make it last ROUND_SECONDS, counted from a first call that
    also warms up. With setup, each call is fn(setup()) and setup's time is left out."""
    if setup is None:
        def round_of(count):
            start = time.perf_counter()
            for _ in range(count):
                fn()
            return time.perf_counter() - start
    else:
        def round_of(count):
            total = 0.0
            for _ in range(count):
                arg = setup()
                start = time.perf_counter()
                fn(arg)
                total += time.perf_counter() - start
            return total
    if number is None:
        first = round_of(1)
        number = max(1, min(MAX_NUMBER, math.ceil(ROUND_SECONDS / max(first, 1e-9))))
    return [round_of(number) / number for _ in range(repeat)]


def best_of(fn, *, repeat=5, number=None, setup=None):
    """The fastest round of timings(...): seconds per call."""
    return min(timings(fn, repeat=repeat, number=number, setup=setup))


def median_of(fn, *, repeat=5, number=None, setup=None):
    """The median round of timings(...): seconds per call."""
    return statistics.median(timings(fn, repeat=repeat, number=number, setup=setup))


def seconds(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t * 1e9:.3g} ns"


def report(case, ours, peer, theirs):
    """One comparison: kelvarin takes `ours` seconds for `case`, `peer` takes `theirs`."""
    if RECORDS:
        with open(RECORDS, "a") as f:
            f.write(json.dumps({"case": case, "peer": peer, "ours": ours, "theirs": theirs}) + "\n")
        return
    print(f"{case} vs {peer}: {ours / theirs:.3g}x time ({seconds(ours)} vs {seconds(theirs)})", flush=True)


def compare(case, ours, peer, theirs, **options):
    """Times the callables ours and theirs alike (best_of with `options`) and reports them."""
    report(case, best_of(ours, **options), peer, best_of(theirs, **options))
