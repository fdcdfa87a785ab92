"""levenshtein against a bit-parallel edit-distance library (rapidfuzz, a benchmark peer only:
`make bench` installs it into .venv, or `pip install rapidfuzz`).

For each alphabet and length, both run on the same string pairs in this process, interleaved
round by round (bench/timing.py), and the ratio peer time / kelvarin time is reported beside
its goal: unrelated random pairs, then the long-pair families from 2,000 to 10^5 bytes, where
the bands are chosen (near-identical pairs, edits packed at the end behind a differing first
byte, edits spread evenly a sixteenth of the length apart, and edits packed at the start
before a differing last byte: about 100 of them, or a sixteenth of the length), then pairs
near the limit of a band at a few kB (edits at the start and spread away from the stretches
the chooser looks for, exactly 257 substitutions, unrelated DNA sharing only those
stretches), then pairs whose first 40 to 200 bytes are changed before one edit in every 16 or
30 bytes (10 to 100 kB, printable and DNA), then pairs one edit apart (2 to 200 kB: the shared
prefix and suffix are the whole cost), then pairs of 2*10^5 and 10^6 bytes a few edits apart,
whose cost should follow the distance rather than the lengths. The call is single-threaded.

    python bench/bench_edit_distance.py [--rounds 7] [--quick] [--match TEXT]
"""

import argparse
import itertools
import random

import kelvarin
from timing import cpu_count, interleaved_medians, report

ALPHABETS = {"dna": "ACGT", "printable": "".join(chr(c) for c in range(32, 127))}
LENGTHS = [8, 16, 32, 64, 65, 100, 128, 200, 256, 257, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000]
QUICK_LENGTHS = [8, 64, 257, 2000, 10000]
# At least this ratio at these lengths of unrelated pairs, at least 1.0 at every other.
GOALS = {n: 2.5 for n in (2000, 5000, 10000, 20000, 50000, 100000)}
PAIRS = 8  # distinct string pairs per length, taken in turn
# Related pairs: (bytes, edits, goal, pairs, rounds). The peer takes about 25 s a call on the
# 10^6 case, so that one runs once.
RELATED = [(200_000, 22, 100.0, 2, 5), (1_000_000, 22, None, 1, 1)]
QUICK_RELATED = RELATED[:1]
# The long-pair families: name, the second string made from the first, and the goal (by
# length for the near-identical pairs: a little under the ratios they had before the bands
# were reworked, which they keep).
FAMILY_LENGTHS = [2000, 5000, 10000, 20000, 50000, 100000]
QUICK_FAMILY_LENGTHS = [2000, 20000]
FAMILY_PAIRS = 3
NEAR_IDENTICAL_GOALS = {2000: 3.0, 5000: 10.0, 10000: 20.0, 20000: 40.0, 50000: 100.0, 100000: 200.0}
# About 100 edits at the start: the first band gives up within its first hundred columns.
START_100_GOALS = {10000: 12.0, 100000: 100.0}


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


def packed_at_end(rng, text, chars, edits):
    """A first byte that differs, then `edits` edits within the last 2 * edits bytes: no
    shared prefix or suffix to cut off, and a band sees the edits only near its end."""
    head = text[: len(text) - 2 * edits]
    first = chars[(chars.index(text[0]) + 1) % len(chars)]
    return first + head[1:] + edited(rng, text[len(head):], chars, edits)


def packed_at_start(rng, text, chars, edits):
    """`edits` edits within the first 2 * edits bytes, then a last byte that differs: no
    shared suffix to cut off, and a band that gives up does so within those first bytes."""
    tail = text[2 * edits:-1]
    last = chars[(chars.index(text[-1]) + 1) % len(chars)]
    return edited(rng, text[: 2 * edits], chars, edits) + tail + last


def substituted_at_start(rng, text, chars, edits):
    """`edits` bytes changed at distinct places within the first 2 * edits, and the last
    byte: a distance of edits + 1 or a little less."""
    out = list(text)
    for at in rng.sample(range(2 * edits), edits) + [len(out) - 1]:
        out[at] = chars[(chars.index(out[at]) + 1) % len(chars)]
    return "".join(out)


# The stretches of S the chooser looks for in L before it gives a far guess the whole table:
# kSamples of kSampleBytes, at the odd sixteenths of S (src/lib/levenshtein.cpp).
PROBES, PROBE_BYTES = 8, 16


def probed(m):
    return [min(m - PROBE_BYTES, m // (2 * PROBES) * (2 * k + 1)) for k in range(PROBES)]


def bumped(chars, c):
    return chars[(chars.index(c) + 1) % len(chars)]


def start_and_spread(rng, text, chars, head, spread):
    """The first `head` bytes changed, `spread` more at distinct places away from the probed
    stretches, and the last byte: each probe still finds its stretch, so a far first guess
    widens band by band, and the distance (about head + spread + 1) sits just past a band."""
    out = list(text)
    kept = {i for at in probed(len(text)) for i in range(at, at + PROBE_BYTES)}
    free = [i for i in range(head, len(text) - 1) if i not in kept]
    for at in list(range(head)) + rng.sample(free, spread) + [len(text) - 1]:
        out[at] = bumped(chars, out[at])
    return "".join(out)


def substituted(rng, text, chars, edits):
    """`edits` bytes changed at distinct places, the first and the last among them, so no
    shared prefix or suffix shortens S."""
    out = list(text)
    for at in [0, len(text) - 1] + rng.sample(range(1, len(text) - 1), edits - 2):
        out[at] = bumped(chars, out[at])
    return "".join(out)


def unrelated_but_probed(rng, text, chars):
    """Unrelated bytes but for the probed stretches, and first and last bytes that differ:
    the probes find their stretches, so the bands widen up to a third of S."""
    out = [rng.choice(chars) for _ in text]
    out[0], out[-1] = bumped(chars, text[0]), bumped(chars, text[-1])
    for at in probed(len(text)):
        out[at:at + PROBE_BYTES] = text[at:at + PROBE_BYTES]
    return "".join(out)


def head_and_spread(rng, text, chars, head, every, kind):
    """The first `head` bytes changed, then one edit at a random place in each following
    stretch of `every` bytes, a substitution or (kind "indel") an insertion or deletion: a
    band that gives up inside the head sees only changed bytes, while most of S lies a few
    edits from the diagonals."""
    out = [bumped(chars, c) for c in text[:head]]
    for start in range(head, len(text), every):
        block = list(text[start:start + every])
        at = rng.randrange(len(block))
        if kind == "indel" and rng.randrange(2):
            block.insert(at, rng.choice(chars))
        elif kind == "indel":
            del block[at]
        else:
            block[at] = bumped(chars, block[at])
        out += block
    return "".join(out)


def one_edit(rng, text, chars):
    """One byte changed at a random place: all but that byte is a shared prefix or suffix."""
    at = rng.randrange(len(text))
    return text[:at] + bumped(chars, text[at]) + text[at + 1:]


# A changed head followed by thin spread edits: name, alphabet, length, head, one edit in
# every how many bytes, and its kind.
HEAD_AND_SPREAD = [
    (100_000, "printable", 64, 30, "substitution"),
    (100_000, "printable", 200, 30, "substitution"),
    (100_000, "printable", 64, 16, "indel"),
    (30_000, "printable", 40, 30, "substitution"),
    (30_000, "dna", 200, 16, "substitution"),
    (30_000, "dna", 200, 16, "indel"),
    (10_000, "printable", 64, 16, "substitution"),
    (10_000, "printable", 64, 16, "indel"),
]
# At least this ratio by length: a little under what a band sized for the spread edits gives.
HEAD_AND_SPREAD_GOALS = {10_000: 5.0, 30_000: 10.0, 100_000: 20.0}
ONE_EDIT_LENGTHS = [2000, 10000, 100000, 200000]
# At least this ratio for pairs one edit apart at these lengths.
ONE_EDIT_GOALS = {n: 3.0 for n in ONE_EDIT_LENGTHS if n >= 10000}


def head_and_spread_pairs(rng):
    """(case name, seeded pairs) of each changed-head family."""
    return [(f"levenshtein {alphabet} {n} bytes, {head} changed, then 1 {kind} in {every}",
             seeded_pairs(rng, alphabet, n,
                          lambda rng, a, chars, head=head, every=every, kind=kind:
                          head_and_spread(rng, a, chars, head, every, kind)))
            for n, alphabet, head, every, kind in HEAD_AND_SPREAD]


def one_edit_pairs(rng):
    """(case name, seeded pairs) of pairs one edit apart at each length."""
    chars = ALPHABETS["printable"]
    out = []
    for n in ONE_EDIT_LENGTHS:
        pairs = []
        for _ in range(FAMILY_PAIRS):
            a = "".join(rng.choice(chars) for _ in range(n))
            pairs.append((a, one_edit(rng, a, chars)))
        out.append((f"levenshtein printable {n} bytes, 1 edit", pairs))
    return out


# Pairs near the limit of a band: name, alphabet, length, the second string made from the
# first, and the goal.
NEAR_LIMIT = [
    ("64 changed at the start, 195 spread, d ~ 260", "printable", 2048,
     lambda rng, a, chars: start_and_spread(rng, a, chars, 64, 195), 2.5),
    ("257 substitutions", "printable", 2048, lambda rng, a, chars: substituted(rng, a, chars, 257), 2.5),
    ("unrelated DNA but the probed stretches", "dna", 6150, unrelated_but_probed, 2.5),
]

FAMILIES = [
    ("near-identical, 22 edits", lambda rng, a, chars: edited(rng, a, chars, 22), NEAR_IDENTICAL_GOALS),
    ("edits packed at the end, d ~ S/16", lambda rng, a, chars: packed_at_end(rng, a, chars, len(a) // 16), 2.5),
    ("uniform edits, d ~ S/16", lambda rng, a, chars: edited(rng, a, chars, len(a) // 16), 2.5),
    ("d ~ 100, edits packed at the start", lambda rng, a, chars: substituted_at_start(rng, a, chars, 100),
     START_100_GOALS),
    ("edits packed at the start, d ~ S/16",
     lambda rng, a, chars: packed_at_start(rng, a, chars, len(a) // 16), 2.5),
]


def family_calls(module=kelvarin):
    """(name, zero-argument call) pairs of `module`'s levenshtein alone on each family
    (unrelated pairs first, printable and DNA) at each length, on seeded pairs: what
    bench/ab_builds.py --suite edit_distance times in two builds."""
    rng = random.Random(2025)

    def unrelated(rng, a, chars):
        return "".join(rng.choice(chars) for _ in range(len(a)))

    families = [("unrelated", unrelated, "printable"), ("unrelated DNA", unrelated, "dna")]
    families += [(name, make, "printable") for name, make, _ in FAMILIES]
    out = []
    for name, make, alphabet in families:
        chars = ALPHABETS[alphabet]
        for n in FAMILY_LENGTHS:
            a = "".join(rng.choice(chars) for _ in range(n))
            b = make(rng, a, chars)
            out.append((f"levenshtein {n} bytes, {name}", lambda a=a, b=b: module.levenshtein(a, b)))
    for name, pairs in near_limit_pairs(random.Random(2026)):
        out.append((name, cycling(module.levenshtein, pairs)))
    for name, pairs in head_and_spread_pairs(random.Random(2027)) + one_edit_pairs(random.Random(2028)):
        out.append((name, cycling(module.levenshtein, pairs)))
    return out


def near_limit_pairs(rng):
    """(case name, seeded pairs) of each near-limit family."""
    return [(f"levenshtein {alphabet} {n} bytes, {name}", seeded_pairs(rng, alphabet, n, make))
            for name, alphabet, n, make, _ in NEAR_LIMIT]


def seeded_pairs(rng, alphabet, n, make):
    """FAMILY_PAIRS pairs (a, make(rng, a, chars)), each a random text of n characters."""
    chars = ALPHABETS[alphabet]
    pairs = []
    for _ in range(FAMILY_PAIRS):
        a = "".join(rng.choice(chars) for _ in range(n))
        pairs.append((a, make(rng, a, chars)))
    return pairs


def compare_pairs(case, pairs, peer, goal, rounds, number=None, match=""):
    if match not in case:
        return
    for a, b in pairs:
        assert kelvarin.levenshtein(a, b) == peer.distance(a, b), case
    t = interleaved_medians({"kelvarin": cycling(kelvarin.levenshtein, pairs),
                             "peer": cycling(peer.distance, pairs)}, rounds=rounds, number=number)
    report(case, t["kelvarin"], "rapidfuzz Levenshtein.distance", t["peer"], goal=goal)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="five lengths, three rounds")
    parser.add_argument("--match", default="", help="time only the cases whose name holds this text")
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
            compare_pairs(f"levenshtein {name} {n} bytes", pairs, peer, GOALS.get(n, 1.0), rounds,
                          match=args.match)
    chars = ALPHABETS["printable"]
    for name, make, goal in FAMILIES:
        for n in (QUICK_FAMILY_LENGTHS if args.quick else FAMILY_LENGTHS):
            pairs = []
            for _ in range(FAMILY_PAIRS):
                a = "".join(rng.choice(chars) for _ in range(n))
                pairs.append((a, make(rng, a, chars)))
            compare_pairs(f"levenshtein printable {n} bytes, {name}", pairs, peer,
                          goal.get(n) if isinstance(goal, dict) else goal, rounds, match=args.match)
    for (name, pairs), (*_, goal) in zip(near_limit_pairs(rng), NEAR_LIMIT):
        compare_pairs(name, pairs, peer, goal, rounds, match=args.match)
    for (name, pairs), (n, *_) in zip(head_and_spread_pairs(rng), HEAD_AND_SPREAD):
        compare_pairs(name, pairs, peer, HEAD_AND_SPREAD_GOALS[n], rounds, match=args.match)
    for n, (name, pairs) in zip(ONE_EDIT_LENGTHS, one_edit_pairs(rng)):
        compare_pairs(name, pairs, peer, ONE_EDIT_GOALS.get(n, 1.0), rounds, match=args.match)
    for n, edits, goal, count, related_rounds in (QUICK_RELATED if args.quick else RELATED):
        pairs = []
        for _ in range(count):
            a = "".join(rng.choice(chars) for _ in range(n))
            pairs.append((a, edited(rng, a, chars, edits)))
        compare_pairs(f"levenshtein printable {n} bytes, {edits} edits apart", pairs, peer, goal,
                      min(rounds, related_rounds), number=1, match=args.match)

if __name__ == "__main__":
    main()
