"""The cost of one call through the module's entry path, against the builtin that does the
same small piece of work: gcd vs math.gcd, the KelvHashMap methods and len() vs dict,
Tensor.shape vs ndarray.shape.

Each side runs the same loop of calls with the same arguments, the two timed in alternating
order round by round (interleaved_medians), so the ratio is the per-call cost of the
wrappers plus the work, against the builtin's.

Reports "<call> vs <peer>" through bench/timing.py.
Run: PYTHONPATH=<build dir> python bench/bench_call_path.py [--quick]
"""

import argparse
import math

import numpy as np

from kelvarin import KelvHashMap, Tensor, gcd
from timing import interleaved_medians, report

LOOP = 1_000  # calls per timed run


def loop_of(statement, names):
    """A timed run: LOOP executions of `statement` over the locals `names`, compiled into
    one function as timeit does, so no extra Python frame sits between the loop and the call."""
    source = "def run(steps, {0}):\n    for _ in steps:\n        {1}\n".format(", ".join(names), statement)
    scope = {}
    exec(source, scope)
    run, steps = scope["run"], range(LOOP)
    return lambda: run(steps, **names)


def cases():
    m = KelvHashMap()
    d = {}
    for k in range(64):
        m.insert(k, k)
        d[k] = k
    key = 17
    t = Tensor(np.zeros((3, 4)))
    a = np.zeros((3, 4))
    names = {"gcd": gcd, "math_gcd": math.gcd, "m": m, "d": d, "key": key, "t": t, "a": a, "length": len}
    # (case, our statement, peer, its statement, goal)
    return names, [
        ("gcd(12345, 12)", "gcd(12345, 12)", "math.gcd", "math_gcd(12345, 12)", 1.0),
        ("KelvHashMap.get", "m.get(key)", "dict.get", "d.get(key)", 0.5),
        ("len(KelvHashMap)", "length(m)", "len(dict)", "length(d)", 0.67),
        ("Tensor.shape", "t.shape", "ndarray.shape", "a.shape", 0.67),
        ("KelvHashMap.insert", "m.insert(key, key)", "dict[k] = v", "d[key] = key", None),
        ("KelvHashMap.contains", "m.contains(key)", "k in dict", "key in d", None),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds = 5 if args.quick else 15
    names, table = cases()
    for case, ours, peer, theirs, goal in table:
        t = interleaved_medians({"ours": loop_of(ours, names), "peer": loop_of(theirs, names)}, rounds=rounds)
        report(case, t["ours"] / LOOP, peer, t["peer"] / LOOP, goal=goal)


if __name__ == "__main__":
    main()
