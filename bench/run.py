"""Runs the benchmarks (every bench/bench_*.py, or those named) and prints their
comparisons as one table: kelvarin's time, the peer's, the ratio peer / kelvarin (above 1:
kelvarin is faster) and the goal where a comparison has one, under the processor count.
What a script prints besides goes through as it comes.

Run: python bench/run.py [--quick] [NAME ...]   (NAME: activations, sorts, ... ; `make bench`)
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

from timing import cpu_count, seconds

BENCH = pathlib.Path(__file__).resolve().parent


def run_script(path, quick):
    with tempfile.TemporaryDirectory() as tmp:
        records = pathlib.Path(tmp) / "records.jsonl"
        env = dict(os.environ, KELVARIN_BENCH_RECORDS=str(records))
        print(f"== {path.name}", flush=True)
        subprocess.run([sys.executable, str(path)] + (["--quick"] if quick else []), env=env, check=True)
        if not records.exists():
            return []
        return [json.loads(line) for line in records.read_text().splitlines()]


def print_table(rows):
    header = ("benchmark", "case", "peer", "kelvarin", "peer time", "peer/kelvarin", "goal")
    cells = [(bench, r["case"], r["peer"], seconds(r["ours"]), seconds(r["theirs"]),
              f"{r['theirs'] / r['ours']:.3g}x", f">= {r['goal']:g}" if r.get("goal") is not None else "")
             for bench, r in rows]
    widths = [max(len(row[i]) for row in [header] + cells) for i in range(len(header))]
    line = "  ".join("{:<%d}" % w for w in widths[:3]) + "  " + "  ".join("{:>%d}" % w for w in widths[3:])
    print()
    print(f"{cpu_count()} logical processors")
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for row in cells:
        print(line.format(*row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the smaller sizes of each script")
    parser.add_argument("names", nargs="*", help="scripts to run, as bench_NAME.py (default: all)")
    args = parser.parse_args()
    scripts = sorted(BENCH.glob("bench_*.py"))
    if args.names:
        scripts = [BENCH / f"bench_{name}.py" for name in args.names]
    rows = []
    for path in scripts:
        rows += [(path.stem.removeprefix("bench_"), r) for r in run_script(path, args.quick)]
    print_table(rows)


if __name__ == "__main__":
    main()
