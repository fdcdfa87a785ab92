import random

import pytest

import kelvarin
from reference.edit_distance import levenshtein_str, levenshtein_two_row, levenshtein_two_row_numpy
from support import argument_error, mutate, random_text


@pytest.mark.parametrize("a, b, message", [
    (1, "x", "argument 'a': 'int' object cannot be converted to 'PyString'"),
    ("x", None, "argument 'b': 'NoneType' object cannot be converted to 'PyString'"),
    (b"x", None, "argument 'a': 'bytes' object cannot be converted to 'PyString'"),
])
def test_levenshtein_conversion_errors(a, b, message):
    argument_error(lambda: kelvarin.levenshtein(a, b), TypeError, message)


def test_lone_surrogate_raises_encode_error():
    with pytest.raises(UnicodeEncodeError):
        kelvarin.levenshtein("\ud800", "x")
    with pytest.raises(UnicodeEncodeError):
        kelvarin.levenshtein("x", "a\udfffb")


@pytest.mark.parametrize("a, b, expected", [
    ("", "", 0), ("", "abc", 3), ("abc", "", 3), ("saturday", "sunday", 3), ("flaw", "lawn", 2),
    ("kitten", "sitting", 3), ("abc", "abc", 0),
    ("é", "e", 2), ("ä", "ö", 1), ("日", "本", 2), ("日本語", "日本", 3),
])
def test_levenshtein_cases(a, b, expected):
    assert kelvarin.levenshtein(a, b) == expected
    assert kelvarin.levenshtein(b, a) == expected


def test_two_row_oracles_agree():
    rng = random.Random(5)
    for _ in range(200):
        a = bytes(rng.choice(b"abc") for _ in range(rng.randrange(12)))
        b = bytes(rng.choice(b"abc") for _ in range(rng.randrange(12)))
        assert levenshtein_two_row(a, b) == levenshtein_two_row_numpy(a, b)


ALPHABETS = {
    "binary": "ab",
    "ascii": "abcdefghij ",
    "multibyte": "aé日本€\U0001f600",
}


# Lengths in bytes around the one-word (64) and multi-word boundaries of the fast method.
@pytest.mark.parametrize("alphabet", sorted(ALPHABETS))
@pytest.mark.parametrize("la, lb", [(0, 5), (1, 1), (3, 17), (63, 64), (64, 64), (65, 64), (64, 200),
                                    (127, 130), (128, 128), (129, 300), (200, 190)])
def test_levenshtein_against_dp(alphabet, la, lb):
    rng = random.Random(la * 1009 + lb + len(alphabet))
    for _ in range(3):
        a = random_text(rng, ALPHABETS[alphabet], la)
        b = random_text(rng, ALPHABETS[alphabet], lb)
        expected = levenshtein_str(a, b)
        assert kelvarin.levenshtein(a, b) == expected
        assert kelvarin.levenshtein(b, a) == expected


def test_levenshtein_shared_prefix_and_suffix():
    rng = random.Random(11)
    core_a = random_text(rng, "abc", 90)
    core_b = random_text(rng, "abc", 70)
    prefix, suffix = "x" * 100, "yz" * 40
    expected = levenshtein_str(core_a, core_b)
    assert kelvarin.levenshtein(prefix + core_a + suffix, prefix + core_b + suffix) == expected


# 10^4 ASCII characters; the multi-byte text is cut to about 10^4 bytes for the oracle's sake.
@pytest.mark.parametrize("alphabet, n", [("ascii", 10_000), ("multibyte", 4_000)])
def test_levenshtein_long_inputs(alphabet, n):
    rng = random.Random(len(alphabet))
    chars = ALPHABETS[alphabet]
    a = random_text(rng, chars, n)
    b = mutate(rng, a, chars, 300)
    c = random_text(rng, chars, n - n // 10)
    for x, y in [(a, b), (a, c)]:
        expected = levenshtein_two_row_numpy(x.encode(), y.encode())
        assert kelvarin.levenshtein(x, y) == expected
        assert kelvarin.levenshtein(y, x) == expected


def test_levenshtein_long_extremes():
    assert kelvarin.levenshtein("a" * 10_000, "b" * 10_000) == 10_000
    assert kelvarin.levenshtein("a" * 10_000, "") == 10_000
    assert kelvarin.levenshtein("ab" * 5_000, "ba" * 5_000) == 2
    assert kelvarin.levenshtein("日" * 10_000, "本" * 10_000) == 20_000


# The shared prefix and suffix are cut off several bytes at a time: one edit at every offset
# of strings around one, four and eight words long, so the first and last differences fall at
# each place within a block and across block edges.
@pytest.mark.parametrize("n", [1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 96, 97, 130])
def test_levenshtein_one_edit_at_every_offset(n):
    rng = random.Random(n)
    a = random_text(rng, "abcdefgh", n)
    for at in range(n):
        cases = [(a[:at] + "X" + a[at + 1:], 1), (a[:at] + a[at + 1:], 1), (a[:at] + "XY" + a[at:], 2)]
        if at < n - 1:  # and the last byte: the suffix stops at once
            cases.append((a[:at] + "X" + a[at + 1:-1] + "Y", 2))
        for b, expected in cases:
            assert kelvarin.levenshtein(a, b) == expected, (at, b)
            assert kelvarin.levenshtein(b, a) == expected, (at, b)


@pytest.mark.parametrize("n", [0, 1, 8, 31, 32, 33, 64, 100, 1000, 5000])
def test_levenshtein_equal_and_contained_strings(n):
    rng = random.Random(n + 1)
    a = random_text(rng, "abcdefgh", n)
    assert kelvarin.levenshtein(a, a) == 0
    assert kelvarin.levenshtein(a, a + "") == 0
    for k in sorted({0, min(1, n), n // 3, max(n - 1, 0), n}):
        assert kelvarin.levenshtein(a, a[:k]) == n - k
        assert kelvarin.levenshtein(a[k:], a) == k
        assert kelvarin.levenshtein(a[:k] + "XYZ" + a[k:], a) == 3


# Characters of two to four bytes that share all but their last bytes with their neighbours,
# at offsets around a block's edges: the shared ends stop inside a character, not before it.
@pytest.mark.parametrize("offset", [0, 5, 30, 31, 32, 33, 62, 63, 64, 65, 95, 96, 97])
@pytest.mark.parametrize("pair", [("é", "è"), ("日", "旦"), ("\U0001f600", "\U0001f601"), ("é", "e")])
def test_levenshtein_shared_ends_inside_multibyte_characters(offset, pair):
    rng = random.Random(offset)
    head = random_text(rng, "aé日", offset)
    tail = random_text(rng, "b€\U0001f600", 40)
    for a, b in [(head + pair[0] + tail, head + pair[1] + tail), (head + pair[0], head + pair[1]),
                 (pair[0] + tail, pair[1] + tail)]:
        expected = levenshtein_str(a, b)
        assert kelvarin.levenshtein(a, b) == expected
        assert kelvarin.levenshtein(b, a) == expected
