"""levenshtein against a bit-parallel edit-distance library (rapidfuzz, a benchmark peer only:
`make bench` installs it into .venv, or `pip install rapidfuzz`).

For each alphabet and length, both run on the same string pairs in this process, interleaved
round by round (bench/timing.py), and the ratio peer time / kelvarin time is reported beside
its goal: unrelated random pairs, then long pairs a few edits apart, whose cost should follow
the distance rather than the lengths. The call is single-threaded.

    python bench/bench_edit_distance.py [--rounds 7] [--quick]
"""

import argparse
import itertools
import random

import kelvarin
from timing import cpu_count, interleaved_medians, report

ALPHABETS = {"dna": "ACGT", "printable": "".join(chr(c) for c in range(32, 127))}
LENGTHS = [8, 16, 32, 64, 65, 100, 128, 200, 256, 257, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000]
QUICK_LENGTHS = [8, 64, 257, 2000, 10000]
# At least this ratio at these lengths, at least 1.0 at every other.
GOALS = {2000: 1.5, 10000: 1.5}
PAIRS = 8  # distinct string pairs per length, taken in turn
# Related pairs: (bytes, edits, goal, pairs, rounds). The peer takes about 25 s a call on the
# 10^6 case, so that one runs once.
RELATED = [(200_000, 22, 100.0, 2, 5), (1_000_000, 22, None, 1, 1)]
QUICK_RELATED = RELATED[:1]


def cycling(fn, pairs):
    """A callable that runs fn on the next pair at each call."""
    turn = itertools.cycle(pairs)

    def call():
        a, b = next(turn)
        return fn(a, b)

    return call


def edited(rng, text, chars, edits):
    """text after `edits` substitutions, insertions and deletions at random places."""
    out = list(text)
    for _ in range(edits):
        at = rng.randrange(len(out))
        kind = rng.randrange(3)
        if kind == 0:
            out[at] = rng.choice(chars)
        elif kind == 1:
            out.insert(at, rng.choice(chars))
        else:
            del out[at]
    return "".join(out)


def compare_pairs(case, pairs, peer, goal, rounds, number=None):
    for a, b in pairs:
        assert kelvarin.levenshtein(a, b) == peer.distance(a, b), case
    t = interleaved_medians({"kelvarin": cycling(kelvarin.levenshtein, pairs),
                             "peer": cycling(peer.distance, pairs)}, rounds=rounds, number=number)
    report(case, t["kelvarin"], "rapidfuzz Levenshtein.distance", t["peer"], goal=goal)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="five lengths, three rounds")
    args = parser.parse_args()
    try:
        from rapidfuzz.distance import Levenshtein as peer
    except ImportError:
        print("bench_edit_distance: skipped, the benchmark peer is missing: pip install rapidfuzz"
              " (make bench installs it into .venv)")
        return
    lengths = QUICK_LENGTHS if args.quick else LENGTHS
    rounds = 3 if args.quick else args.rounds
    print(f"levenshtein vs rapidfuzz.distance.Levenshtein.distance, {cpu_count()} logical processors"
          f" (single-threaded calls), median of {rounds} interleaved rounds")
    rng = random.Random(2024)
    for name, chars in ALPHABETS.items():
        for n in lengths:
            pairs = [("".join(rng.choice(chars) for _ in range(n)), "".join(rng.choice(chars) for _ in range(n)))
                     for _ in range(PAIRS)]
            compare_pairs(f"levenshtein {name} {n} bytes", pairs, peer, GOALS.get(n, 1.0), rounds)
    chars = ALPHABETS["printable"]
    for n, edits, goal, count, related_rounds in (QUICK_RELATED if args.quick else RELATED):
        pairs = []
        for _ in range(count):
            a = "".join(rng.choice(chars) for _ in range(n))
            pairs.append((a, edited(rng, a, chars, edits)))
        compare_pairs(f"levenshtein printable {n} bytes, {edits} edits apart", pairs, peer, goal,
                      min(rounds, related_rounds), number=1)

if __name__ == "__main__":
    main()
