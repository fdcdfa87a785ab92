"""The benchmarks' one timer and their one kind of result: kelvarin's time against a peer's.

Every script times with best_of (interleaved_medians where kelvarin and its peer must
share the machine's state round by round) and hands each comparison to report, which
prints "<case> vs <peer>: <ratio>x" with the ratio peer time / kelvarin time (above 1:
kelvarin is faster), beside its goal where it has one. Under bench/run.py the comparisons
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


def interleaved_medians(fns, *, rounds=7, number=None):
    """Seconds per call of each callable in the dict fns, timed in alternating order round
    by round (so drift in clock speed or load falls on all alike); the median round each."""
    if number is None:
        slowest = max(timings(fn, repeat=1, number=1)[0] for fn in fns.values())
        number = max(1, min(MAX_NUMBER, math.ceil(ROUND_SECONDS / max(slowest, 1e-9))))
    rows = {name: [] for name in fns}
    items = list(fns.items())
    for r in range(rounds):
        for name, fn in (items if r % 2 == 0 else items[::-1]):
            rows[name].append(timings(fn, repeat=1, number=number)[0])
    return {name: statistics.median(values) for name, values in rows.items()}


def cpu_count():
    """Logical processors this process may run on (the pool's default worker count)."""
    return len(os.sched_getaffinity(0))


def seconds(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t * 1e9:.3g} ns"


def report(case, ours, peer, theirs, goal=None):
    """One comparison: kelvarin takes `ours` seconds for `case`, `peer` takes `theirs`;
    goal, where set, is the least peer/kelvarin ratio aimed at."""
    if RECORDS:
        with open(RECORDS, "a") as f:
            f.write(json.dumps({"case": case, "peer": peer, "ours": ours, "theirs": theirs, "goal": goal}) + "\n")
        return
    aim = f", goal >= {goal:g}" if goal is not None else ""
    print(f"{case} vs {peer}: {theirs / ours:.3g}x ({seconds(ours)} vs {seconds(theirs)}{aim})", flush=True)


def compare(case, ours, peer, theirs, **options):
    """Times the callables ours and theirs alike (best_of with `options`) and reports them."""
    report(case, best_of(ours, **options), peer, best_of(theirs, **options))
