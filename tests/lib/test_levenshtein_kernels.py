"""The edit-distance kernels, each against the two-row programme.

The module picks one kernel per call from the processor and the lengths, so the native
driver runs every kernel (the scalar ones and, where the processor has AVX2, the vector
ones) on its own table; the tests through the module cover what this machine picks, at the
lengths where the choice and the strip layout change.
"""

import random
import subprocess

import pytest

import kelvarin
from reference.edit_distance import levenshtein_two_row_numpy
from support import mutate, native_driver, random_text, run_in_threads


def test_every_kernel_equals_two_row_programme():
    # tests/native/levenshtein_kernels_driver.cpp: every kernel on its own table.
    run = subprocess.run([str(native_driver("levenshtein_kernels_driver"))], capture_output=True, text=True,
                         check=False, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("ok ") and run.stderr == ""
    if run.stdout.split()[-1] == "avx2=0":
        pytest.skip("this processor has no AVX2: only the scalar kernels ran")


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
    for n in (50, 300, 700, 2000):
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
