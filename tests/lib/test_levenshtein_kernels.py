"""The edit-distance kernels, each against the two-row programme.

The module picks one kernel per call from the processor and the lengths, and for long
strings a band that widens until the distance fits, so the native driver runs every kernel
(the scalar ones and, where the processor has AVX2, the vector ones) on its own table, under
explicit limits too; the tests through the module cover what this machine picks, at the
lengths where the choice and the strip layout change and at the distances where a band is
just wide enough or just too narrow.
"""

import random
import subprocess

import pytest

import kelvarin
from reference.edit_distance import levenshtein_two_row_numpy
from support import SANITIZED, mutate, native_driver, random_text, run_in_threads

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def test_every_kernel_equals_two_row_programme():
    # tests/native/levenshtein_kernels_driver.cpp: every kernel on its own table.
    run = subprocess.run([str(native_driver("levenshtein_kernels_driver"))], capture_output=True, text=True,
                         check=False, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("ok ") and run.stderr == ""
    if run.stdout.split()[-1] == "avx2=0":
        pytest.skip("this processor has no AVX2: only the scalar kernels ran")


# A 30 MB text against a 200-byte pattern: the scratch follows the pattern, not the text.
MAX_GROWTH_KIB = 32 * 1024
# Two 8 MB strings 20 edits apart under a band of 64: the scratch follows the band, not the
# pattern (masks over all of it would take 27 MB).
MAX_BAND_GROWTH_KIB = 4 * 1024


@pytest.mark.parametrize("kernel", ["blocked", "wavefront"])
@pytest.mark.parametrize("case, most, distances", [
    ("text", MAX_GROWTH_KIB, range(30_000_000 - 200, 30_000_001)),
    ("band", MAX_BAND_GROWTH_KIB, [20]),
])
def test_kernel_memory_follows_the_shorter_string_or_band(kernel, case, most, distances):
    args = ["memory", kernel] + (["band"] if case == "band" else [])
    run = subprocess.run([str(native_driver("levenshtein_kernels_driver")), *args], capture_output=True,
                         text=True, check=False, timeout=600)
    if run.returncode == 2:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stdout + run.stderr
    words = run.stdout.split()
    assert words[0] == "grew" and int(words[1]) <= most, run.stdout
    assert int(words[3]) in distances


def test_module_memory_follows_the_shorter_string(run_python_ok):
    code = f"""
import random, resource
import kelvarin
rng = random.Random(5)
text = "".join(rng.choices({LETTERS!r}, k=30_000_000))
pattern = "".join(rng.choices({LETTERS!r}, k=200))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
distance = kelvarin.levenshtein(text, pattern)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, distance)
"""
    grew, distance = map(int, run_python_ok(code, timeout=300).stdout.split())
    assert grew <= MAX_GROWTH_KIB
    assert 30_000_000 - 200 <= distance <= 30_000_000


def marked(rng, a, subs, ins, start=0, stop=None):
    """a (lower-case letters) with `subs` characters replaced by 'X' and `ins` 'X's inserted,
    at distinct places within [start, stop): every X costs an edit of its own, so the
    distance is exactly subs + ins, known without the two-row programme."""
    stop = len(a) if stop is None else stop
    places = rng.sample(range(start, stop), subs + ins)
    kinds = dict.fromkeys(places[:subs], "s") | dict.fromkeys(places[subs:], "i")
    return "".join(("X" + c if kinds.get(i) == "i" else "X" if kinds.get(i) == "s" else c) for i, c in enumerate(a))


LONG = 30_000 if SANITIZED else 100_000


# The first band of a long pair holds 16 rows either side of the diagonals the length
# difference needs (32 + delta); the later ones are wider. Distances at some of those widths
# and one either side, the length difference made by `ins` of the edits.
@pytest.mark.parametrize("n", [3000, LONG])
@pytest.mark.parametrize("distance, ins", [(31, 0), (32, 0), (33, 0), (35, 3), (36, 4), (37, 4), (63, 0), (64, 0),
                                           (65, 0), (127, 7), (128, 8), (129, 8), (255, 0), (256, 0), (257, 0),
                                           (513, 1), (1025, 0)])
def test_module_distance_at_band_edges(n, distance, ins):
    rng = random.Random(n + distance)
    a = random_text(rng, LETTERS, n)
    b = marked(rng, a, distance - ins, ins)
    if n <= 3000:
        assert levenshtein_two_row_numpy(a.encode(), b.encode()) == distance
    assert kelvarin.levenshtein(a, b) == distance
    assert kelvarin.levenshtein(b, a) == distance


# Bands reach up to a third of S, past which the whole table is the last pass: distances
# either side of that, on the shortest S that starts with a band and on longer ones.
@pytest.mark.parametrize("n", [2047, 2048, 3000, LONG])
@pytest.mark.parametrize("share, ins", [(4, 0), (3, 0), (3, 9), (2.9, 0), (2.5, 40)])
def test_module_distance_around_the_widest_band(n, share, ins):
    rng = random.Random(int(n * share) + ins)
    a = random_text(rng, LETTERS, n)
    for distance in (int(n / share) - 1, int(n / share), int(n / share) + 1):
        b = marked(rng, a, distance - ins, ins)
        if n <= 3000:
            assert levenshtein_two_row_numpy(a.encode(), b.encode()) == distance
        assert kelvarin.levenshtein(a, b) == distance
        assert kelvarin.levenshtein(b, a) == distance


# Edits packed in the last stretch and a first byte that differs, so no shared prefix or
# suffix is cut off: each band gives up only near the end, with an upper bound near the
# distance, and the last pass may be a band as tall as that bound.
@pytest.mark.parametrize("n", [3000, LONG])
@pytest.mark.parametrize("share", [64, 18, 8, 3])
def test_module_edits_packed_at_the_end(n, share):
    rng = random.Random(n + share)
    a = random_text(rng, LETTERS, n)
    edits = n // share
    b = "X" + marked(rng, a, edits - edits // 4, edits // 4, n - 2 * edits)[1:]
    if n <= 3000:
        assert levenshtein_two_row_numpy(a.encode(), b.encode()) == edits + 1
    assert kelvarin.levenshtein(a, b) == edits + 1
    assert kelvarin.levenshtein(b, a) == edits + 1


# Edits packed at the start and a last byte that differs, so no shared suffix is cut off: the
# first band gives up within its first columns on a guess far past the widest band, and the
# bands after it (256 + delta rows, then 2048 + delta) give the distance exactly at and just
# past their limits. Past a third of S the whole table takes over. The edits, insertions
# among them (which make delta), take the first 2 * (distance - 1) bytes.
PACKED_AT_START = [(31, 0), (32, 0), (33, 0), (34, 1), (101, 0), (101, 50), (255, 0), (256, 0), (257, 0),
                   (263, 7), (264, 8), (265, 8), (2047, 0), (2048, 0), (2049, 0), (2100, 52)]


@pytest.mark.parametrize("n, distance, ins", [
    (n, distance, ins) for n in (3000, LONG)
    for distance, ins in PACKED_AT_START + [(n // 3, 0), (n // 3 + 1, 0), (n // 3 + 1, 30)] if 2 * distance <= n])
def test_module_edits_packed_at_the_start(n, distance, ins):
    rng = random.Random(n + 7 * distance + ins)
    a = random_text(rng, LETTERS, n)
    edits = distance - 1
    b = marked(rng, a, edits - ins, ins, 0, 2 * edits)[:-1] + "X"
    if n <= 3000:
        assert levenshtein_two_row_numpy(a.encode(), b.encode()) == distance
    assert kelvarin.levenshtein(a, b) == distance
    assert kelvarin.levenshtein(b, a) == distance


# The chooser's limits are delta + 2h + 1, h rows either side of the diagonals: 33 + delta
# first, then up to 257 + delta and 2049 + delta. Substitutions spread evenly, so each pass
# guesses the distance well, with the last byte changed: a pass whose limit is one short sees
# the last edit only in its last column and ends just past its limit, which is then exact.
@pytest.mark.parametrize("n, distance, ins", [
    (n, limit + ins + beyond, ins) for n in (3000, 12_000)
    for limit, ins in [(33, 0), (33, 5), (257, 0), (257, 12), (2049, 0)] for beyond in (-1, 0, 1, 2)
    if 3 * (limit + ins + beyond) <= n])
def test_module_distance_around_each_chosen_limit(n, distance, ins):
    rng = random.Random(n + 3 * distance + ins)
    a = random_text(rng, LETTERS, n)
    b = marked(rng, a[:-1], distance - ins - 1, ins) + "X"
    if n <= 3000:
        assert levenshtein_two_row_numpy(a.encode(), b.encode()) == distance
    assert kelvarin.levenshtein(a, b) == distance
    assert kelvarin.levenshtein(b, a) == distance


# The stretches of S the chooser looks for in L (src/lib/levenshtein.cpp: 8 of 16 bytes at the
# odd sixteenths of S): pairs that keep them but differ much elsewhere widen band by band after
# a far guess, up to the widest band or the whole table.
def _probed(m):
    starts = [min(m - 16, m // 16 * (2 * k + 1)) for k in range(8)]
    return {i for at in starts for i in range(at, at + 16)}


def _near_limit_pair(rng, shape, n):
    alphabets = {"unrelated DNA but the probed stretches": "ACGT", "unrelated binary but the probed stretches": "ab"}
    alphabet = alphabets.get(shape, LETTERS)
    a = random_text(rng, alphabet, n)
    probed = _probed(n)
    if shape.startswith("unrelated"):
        places = []
        b = [a[i] if i in probed else rng.choice(alphabet) for i in range(n)]
    elif shape == "changed at the start, spread away from the probes":
        spread = [i for i in range(64, n - 1) if i not in probed]
        places = list(range(64)) + rng.sample(spread, rng.randrange(185, 205))
        b = list(a)
    elif shape == "substitutions":  # around the second limit, the first and last bytes among them
        places = [0] + rng.sample(range(1, n - 1), rng.choice([255, 256, 257]))
        b = list(a)
    elif shape == "shifted":  # by 100: S's stretches lie in L off the diagonals, past where they are looked first
        places = []
        b = list("X" * 100 + a[:-100])
    else:  # the first share unrelated, the rest the same: the distance either side of a third of S
        places = []
        cut = n // 4 if shape == "a quarter unrelated" else n * 3 // 4
        b = [rng.choice(alphabet) for _ in range(cut)] + list(a[cut:])
    # The first and last bytes differ, so no shared prefix or suffix moves the probes.
    for at in places + [0, n - 1]:
        b[at] = alphabet[(alphabet.index(a[at]) + 1) % len(alphabet)]
    return a, "".join(b)


@pytest.mark.parametrize("n", [2048, 3000, 6150])
@pytest.mark.parametrize("shape", ["changed at the start, spread away from the probes", "substitutions",
                                   "unrelated DNA but the probed stretches",
                                   "unrelated binary but the probed stretches", "shifted", "a quarter unrelated",
                                   "three quarters unrelated"])
def test_module_pairs_near_a_band_limit(n, shape):
    rng = random.Random(n + len(shape))
    a, b = _near_limit_pair(rng, shape, n)
    expected = levenshtein_two_row_numpy(a.encode(), b.encode())
    assert kelvarin.levenshtein(a, b) == expected
    assert kelvarin.levenshtein(b, a) == expected


def _head_and_spread(rng, a, alphabet, head, every, kind):
    """The first `head` characters changed, then one edit at a random place in each following
    stretch of `every`: a substitution, or (kind "indel") an insertion or a deletion."""
    def bumped(c):
        return alphabet[(alphabet.index(c) + 1) % len(alphabet)]

    out = [bumped(c) for c in a[:head]]
    for start in range(head, len(a), every):
        block = list(a[start:start + every])
        at = rng.randrange(len(block))
        if kind == "substitution":
            block[at] = bumped(block[at])
        elif rng.randrange(2):
            block.insert(at, rng.choice(alphabet))
        else:
            del block[at]
        out += block
    return "".join(out)


def _windows_kept(rng, a, alphabet):
    """The first 64 characters changed, then one in four of those away from the probed
    stretches and from the places the chooser counts edits at (64 bytes at the odd 32nds of S,
    and as far again either side, for an S of 6,144 bytes or more): the windows see no edit, so
    the band sized from them is far too narrow."""
    n = len(a)
    kept = {i for k in range(16) for at in [min(n - 64, n // 32 * (2 * k + 1))] for i in range(at - 64, at + 128)}
    kept |= _probed(n)
    b = list(a)
    for i in range(n):
        if i < 64 or (i not in kept and rng.randrange(4) == 0):
            b[i] = alphabet[(alphabet.index(a[i]) + 1) % len(alphabet)]
    return "".join(b)


# A changed head before thin spread edits: the first band gives up inside the head and guesses
# the distance far past the widest band, and the edits counted in windows along S size the
# next band instead. The estimate holds the distance, or falls short of it (a long head, edits
# away from the windows); with one edit in two no stretch lines up, and the whole table follows.
@pytest.mark.parametrize("n, alphabet, head, every, kind", [
    (3000, LETTERS, 64, 30, "substitution"),
    (3000, LETTERS, 200, 16, "indel"),
    (4000, "ACGT", 200, 16, "substitution"),
    (4000, "ACGT", 40, 16, "indel"),
    (2048, LETTERS, 64, 10, "substitution"),
    (5000, LETTERS, 300, 5, "indel"),
    (3000, LETTERS, 64, 2, "substitution"),
    (6200, LETTERS, None, None, "windows kept"),
])
def test_module_changed_head_then_spread_edits(n, alphabet, head, every, kind):
    rng = random.Random(n + len(kind) + (every or 0))
    a = random_text(rng, alphabet, n)
    b = _windows_kept(rng, a, alphabet) if kind == "windows kept" else _head_and_spread(rng, a, alphabet, head,
                                                                                       every, kind)
    expected = levenshtein_two_row_numpy(a.encode(), b.encode())
    assert kelvarin.levenshtein(a, b) == expected
    assert kelvarin.levenshtein(b, a) == expected


def _shape(rng, a, shape):
    n = len(a)
    tenth = n // 10
    if shape == "start":
        return marked(rng, a, 150, 50, 0, tenth), 200
    if shape == "middle":
        return marked(rng, a, 150, 50, n // 2 - tenth // 2, n // 2 + tenth // 2), 200
    if shape == "end":
        return marked(rng, a, 150, 50, n - tenth, n), 200
    if shape == "long insertion":
        return a[: n // 3] + "X" * 3000 + a[n // 3:], 3000
    if shape == "prefix":
        return a[: n - 777], 777
    return a[777:], 777  # a suffix


@pytest.mark.parametrize("n", [3000, LONG])
@pytest.mark.parametrize("shape", ["start", "middle", "end", "long insertion", "prefix", "suffix"])
def test_module_where_the_edits_are(n, shape):
    rng = random.Random(len(shape) * n)
    a = random_text(rng, LETTERS, n)
    b, distance = _shape(rng, a, shape)
    if n <= 3000:
        assert levenshtein_two_row_numpy(a.encode(), b.encode()) == distance
    assert kelvarin.levenshtein(a, b) == distance
    assert kelvarin.levenshtein(b, a) == distance


@pytest.mark.parametrize("n, alphabet", [(2400, "ab"), (3000, "ACGT"), (4000, LETTERS)])
def test_module_unrelated_long_pairs(n, alphabet):
    # From 2048 bytes on a narrow band comes first and has to give up.
    rng = random.Random(n)
    a = random_text(rng, alphabet, n)
    b = random_text(rng, alphabet, n - n // 9)
    expected = levenshtein_two_row_numpy(a.encode(), b.encode())
    assert kelvarin.levenshtein(a, b) == expected
    assert kelvarin.levenshtein(b, a) == expected


# Around the edges of one word (64), of the short-text comparison (128) and of strips (256),
# through one strip, a pair, a pair and a lone strip, and two pairs.
EDGE_LENGTHS = [63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513, 767, 768, 769, 1023, 1024, 1025]


@pytest.mark.parametrize("m", EDGE_LENGTHS)
def test_module_around_word_and_strip_edges(m):
    rng = random.Random(m)
    for alphabet in ("ACGT", "abcdefghijklmnopqrstuvwxyz0123456789"):
        a = random_text(rng, alphabet, m)
        pairs = [
            (a, random_text(rng, alphabet, m)),
            (a, random_text(rng, alphabet, m + rng.randrange(1, 300))),
            (a, mutate(rng, a, alphabet, 5)),
            # Edits at both ends, so the shared prefix and suffix cut off little.
            (a, rng.choice(alphabet) + mutate(rng, a, alphabet, m // 8)[1:] + rng.choice(alphabet)),
        ]
        for x, y in pairs:
            expected = levenshtein_two_row_numpy(x.encode(), y.encode())
            assert kelvarin.levenshtein(x, y) == expected
            assert kelvarin.levenshtein(y, x) == expected


def test_module_multibyte_and_every_byte_value():
    # Two-, three- and four-byte characters and every one-byte value, 0 included: rows of
    # the match table for many distinct bytes, and bytes that pad the short-text registers.
    rng = random.Random(7)
    alphabet = [chr(c) for c in range(128)] + ["é", "ü", "日", "本", "€", "\U0001f600"]
    for n in (20, 60, 150, 400, 900):
        a = random_text(rng, alphabet, n)
        for b in (random_text(rng, alphabet, n), mutate(rng, a, alphabet, 10), "\0" * 10 + a[5:]):
            expected = levenshtein_two_row_numpy(a.encode(), b.encode())
            assert kelvarin.levenshtein(a, b) == expected
            assert kelvarin.levenshtein(b, a) == expected


def test_module_from_many_threads():
    # Each thread keeps its own kernel scratch; concurrent calls of different sizes must not
    # see each other's tables.
    rng = random.Random(3)
    cases = []
    for n in (50, 300, 700, 2000, 3000):
        a = random_text(rng, "ACGT", n)
        b = mutate(rng, a, "ACGT", n // 5)
        cases.append((a, b, levenshtein_two_row_numpy(a.encode(), b.encode())))

    def order(offset):
        return [cases[(i + offset) % len(cases)] for i in range(40)]

    got = run_in_threads(4, lambda k: [kelvarin.levenshtein(a, b) for a, b, _ in order(k)])
    assert got == [[expected for _, _, expected in order(k)] for k in range(4)]


def test_module_after_scratch_given_back():
    # A 70,000-byte text needs more scratch than a thread keeps; the calls after it must
    # build theirs afresh.
    rng = random.Random(11)
    pattern = random_text(rng, "ACGT", 300)
    text = random_text(rng, "ACGT", 70_000)
    assert kelvarin.levenshtein(text, pattern) == levenshtein_two_row_numpy(text.encode(), pattern.encode())
    a = random_text(rng, "ACGT", 900)
    b = mutate(rng, a, "ACGT", 40)
    assert kelvarin.levenshtein(a, b) == levenshtein_two_row_numpy(a.encode(), b.encode())
