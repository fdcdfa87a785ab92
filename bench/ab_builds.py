"""Two builds of the module, timed against each other on aligned arrays: the optimiser steps,
clipping, softmax, the fused cross-entropy, dropout, one_hot and add_bias_inplace at 10^6
and 10^7 elements; or, with --suite edit_distance, levenshtein on the long-pair families of
bench_edit_distance.py (unrelated, related, near a band's limit, a changed head before spread
edits, one edit apart).

Each round runs the same timing code in a fresh interpreter per build, the builds in
alternating order, and the ratios are the medians over the rounds of candidate time over
baseline time (below 1 is faster than the baseline). Run:

    python bench/ab_builds.py --baseline DIR [--candidate DIR] [--rounds N] [--threads N]
                              [--suite ml|edit_distance]

DIR holds a kelvarin module and goes first on PYTHONPATH; without --candidate the module
this interpreter imports is the candidate. --threads sets KELVARIN_NUM_THREADS for both
(one worker times the kernels without the pool's scheduling noise). With --same-process
(edit_distance only) both builds are loaded into this interpreter and each call is timed
in both, alternating, round after round: calls of tens of microseconds then compare within
the same moment of a shared machine rather than across two processes.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import statistics
import subprocess
import sys

from timing import best_of, timings

SIZES = (1_000_000, 10_000_000)


def calls(n):
    """(name, zero-argument call) pairs over aligned arrays of about n elements."""
    import numpy as np

    import kelvarin

    rng = np.random.default_rng(0)
    params, grads, velocity = rng.normal(size=n), rng.normal(size=n), np.zeros(n)
    m, v = np.zeros(n), np.zeros(n)
    g = rng.normal(size=n)
    # A negative max_norm is always below the norm, so every call makes both passes (sum and
    # scaling) and the values keep their size, changing only sign.
    max_norm = -float(np.sqrt(g @ g))
    x = rng.normal(size=n)
    rows = rng.normal(size=(n // 100, 100))
    targets = rng.integers(0, 100, size=n // 100)
    indices = rng.integers(0, 10, size=n // 10)
    tensor = kelvarin.Tensor(rows)
    bias = rng.normal(size=100) * 1e-9
    return [
        ("sgd_momentum_step", lambda: kelvarin.sgd_momentum_step(params, grads, velocity, 0.01, 0.9)),
        ("adam_step", lambda: kelvarin.adam_step(params, grads, m, v, t=3)),
        ("clip_grad_norm (scaling)", lambda: kelvarin.clip_grad_norm(g, max_norm)),
        ("clip_grad_norm (no scaling)", lambda: kelvarin.clip_grad_norm(g, float("inf"))),
        ("softmax (rows of 100)", lambda: kelvarin.softmax(rows)),
        ("softmax_cross_entropy (rows of 100)", lambda: kelvarin.softmax_cross_entropy(rows, targets)),
        ("dropout seeded", lambda: kelvarin.dropout(x, 0.5, seed=1)),
        ("dropout unseeded", lambda: kelvarin.dropout(x, 0.5)),
        ("one_hot (10 classes)", lambda: kelvarin.one_hot(indices, 10)),
        ("add_bias_inplace (rows of 100)", lambda: tensor.add_bias_inplace(bias)),
    ]


def suite_calls(suite):
    """(name, zero-argument call) pairs of the suite."""
    if suite == "edit_distance":
        from bench_edit_distance import family_calls

        return family_calls()
    return [(f"{name} n={n:,}", fn) for n in SIZES for name, fn in calls(n)]


def worker(repeat, match, suite):
    """Times every call of the suite in this interpreter; prints one JSON object."""
    import kelvarin

    times = {}
    for name, fn in suite_calls(suite):
        if match in name:
            times[name] = best_of(fn, repeat=repeat)
    print(json.dumps({"module": kelvarin.__file__, "times": times}))


def load_build(folder):
    """The kelvarin module in `folder`, loaded beside any other build in this interpreter."""
    path = str(next(pathlib.Path(folder).glob("kelvarin*.so")))
    loader = importlib.machinery.ExtensionFileLoader("kelvarin", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("kelvarin", path, loader=loader))
    loader.exec_module(module)
    return module


def same_process(args):
    """Both builds in this interpreter, each call timed in both in alternating order per
    round; prints the medians over the rounds as the two-process run does."""
    from bench_edit_distance import family_calls

    if args.candidate:
        candidate = load_build(args.candidate)
    else:
        import kelvarin as candidate
    modules = {"baseline": load_build(args.baseline), "candidate": candidate}
    for which, module in modules.items():
        print(f"{which}: {module.__file__}")
    suites = {which: dict(family_calls(module)) for which, module in modules.items()}
    names = [name for name in suites["baseline"] if args.match in name]
    width = max(48, *(len(name) for name in names))
    print(f"{'call':{width}} {'baseline ms':>12} {'candidate ms':>13} {'ratio':>7}")
    for name in names:
        fns = {which: suite[name] for which, suite in suites.items()}
        number = max(1, round(0.02 / max(timings(fns["baseline"], repeat=1, number=1)[0], 1e-9)))
        samples = {"baseline": [], "candidate": []}
        for r in range(args.rounds):
            for which in (["baseline", "candidate"] if r % 2 == 0 else ["candidate", "baseline"]):
                samples[which].append(timings(fns[which], repeat=1, number=number)[0])
        ratio = statistics.median(c / b for c, b in zip(samples["candidate"], samples["baseline"]))
        print(f"{name:{width}} {statistics.median(samples['baseline']) * 1e3:12.3f} "
              f"{statistics.median(samples['candidate']) * 1e3:13.3f} {ratio:7.3f}", flush=True)


def run_worker(path, repeat, threads, match, suite):
    env = dict(os.environ)
    if threads:
        env["KELVARIN_NUM_THREADS"] = str(threads)
    if path:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(path)] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "--repeat", str(repeat),
                          "--match", match, "--suite", suite],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="folder holding the baseline module")
    parser.add_argument("--candidate", default=None, help="folder holding the candidate module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3, help="timings per call and round; the best counts")
    parser.add_argument("--threads", type=int, default=None, help="pool workers for both builds")
    parser.add_argument("--match", default="", help="time only the calls whose name holds this text")
    parser.add_argument("--suite", choices=["ml", "edit_distance"], default="ml", help="what to time")
    parser.add_argument("--same-process", action="store_true",
                        help="both builds in this interpreter, alternating call by call (edit_distance)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.repeat, args.match, args.suite)
        return
    if not args.baseline:
        parser.error("--baseline is required")
    if args.same_process:
        if args.suite != "edit_distance":
            parser.error("--same-process times the edit_distance suite only")
        same_process(args)
        return

    builds = {"baseline": args.baseline, "candidate": args.candidate}
    samples = {"baseline": [], "candidate": []}
    for r in range(args.rounds):
        order = ["baseline", "candidate"] if r % 2 == 0 else ["candidate", "baseline"]
        for which in order:
            result = run_worker(builds[which], args.repeat, args.threads, args.match, args.suite)
            samples[which].append(result["times"])
            if r == 0:
                print(f"{which}: {result['module']}")
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    width = max(48, *(len(key) for key in samples["baseline"][0]))
    print(f"{'call':{width}} {'baseline ms':>12} {'candidate ms':>13} {'ratio':>7}")
    for key in samples["baseline"][0]:
        base = [s[key] for s in samples["baseline"]]
        cand = [s[key] for s in samples["candidate"]]
        ratio = statistics.median(c / b for c, b in zip(cand, base))
        print(f"{key:{width}} {statistics.median(base) * 1e3:12.3f} {statistics.median(cand) * 1e3:13.3f} "
              f"{ratio:7.3f}")


if __name__ == "__main__":
    main()
