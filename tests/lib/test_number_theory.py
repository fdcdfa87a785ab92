import random

import pytest

import kelvarin
from reference.number_theory import fibonacci_mod64, is_prime_miller_rabin, is_prime_trial, sieve_simple
from support import panic_message

@pytest.mark.parametrize("a, b, expected", [
    (0, 0, 0), (12, -18, 6), (-12, 18, 6), (7, 0, 7), (0, -7, 7),
    (-2**63, 0, -2**63), (0, -2**63, -2**63), (-2**63, 7, -1), (-2**63, 6, -2),
    (2**63 - 1, 2**63 - 1, 2**63 - 1),
])
def test_gcd(a, b, expected):
    assert kelvarin.gcd(a, b) == expected


@pytest.mark.parametrize("a, b, expected", [
    (0, 5, 0), (5, 0, 0), (4, -6, 12), (-4, 6, 12), (21, 6, 42),
    (-2**63, 3, -2**63),
    # A true lcm beyond 2**63 - 1 comes back wrapped.
    (2**62 + 1, 3, 2**64 - (2**62 + 1) * 3),
])
def test_lcm(a, b, expected):
    assert kelvarin.lcm(a, b) == expected


@pytest.mark.parametrize("call, message", [
    (lambda: kelvarin.lcm(-2**63, 7), "attempt to divide with overflow"),
    (lambda: kelvarin.mod_pow(3, 4, 0), "attempt to calculate the remainder with a divisor of zero"),
    (lambda: kelvarin.mod_pow(5, 0, 0), "attempt to calculate the remainder with a divisor of zero"),
    (lambda: kelvarin.sieve(2**63 - 1), "capacity overflow"),
    (lambda: kelvarin.sieve(2**64 - 1), "capacity overflow"),
])
def test_faults(call, message):
    assert panic_message(call) == message


@pytest.mark.parametrize("base, exp, modulus, expected", [
    (5, 0, 1, 0), (0, 0, 7, 1), (2, 10, 1000, 24),
    (2**64 - 1, 2**64 - 1, 2**64 - 1, 0), (2**64 - 2, 2, 2**64 - 1, 1),
    (3, 2**64 - 1, 2**64 - 59, pow(3, 2**64 - 1, 2**64 - 59)),
])
def test_mod_pow(base, exp, modulus, expected):
    assert kelvarin.mod_pow(base, exp, modulus) == expected


def test_mod_pow_random_against_pow():
    rng = random.Random(7)
    for _ in range(2000):
        b, e, m = rng.getrandbits(64), rng.getrandbits(64), rng.getrandbits(64) | 2
        assert kelvarin.mod_pow(b, e, m) == pow(b, e, m)


CARMICHAEL = [561, 1105, 1729, 2465, 2821, 6601, 8911, 41041, 62745, 825265, 321197185]
STRONG_PSEUDOPRIMES = [2047, 1373653, 25326001, 3215031751, 2152302898747, 3474749660383,
                       341550071728321, 3825123056546413051, 318665857834031151167461 % 2**64]


@pytest.mark.parametrize("n, expected", [
    (0, False), (1, False), (2, True), (3, True), (4, False), (37, True), (41, True),
    (1369, False), (3215031751, False), (3825123056546413051, False),
    (2**64 - 59, True), (2**64 - 1, False), (2**61 - 1, True), (4294967291**2, False),
])
def test_is_prime_examples(n, expected):
    assert kelvarin.is_prime(n) is expected


@pytest.mark.parametrize("n", CARMICHAEL + STRONG_PSEUDOPRIMES)
def test_is_prime_pseudoprimes(n):
    assert kelvarin.is_prime(n) is is_prime_miller_rabin(n)


def test_is_prime_small_range_against_trial_division():
    assert [n for n in range(20000) if kelvarin.is_prime(n)] == [n for n in range(20000) if is_prime_trial(n)]


def test_is_prime_random_u64():
    rng = random.Random(11)
    samples = [rng.getrandbits(64) | 1 for _ in range(3000)]
    # Products of two primes near 2**32 are the hard composites.
    p, q = 4294967279, 4294967291
    samples += [p * q, p * p, q * q, (2**32 - 5) * (2**32 - 17)]
    for n in samples:
        assert kelvarin.is_prime(n) is is_prime_miller_rabin(n), n


def test_is_prime_refuses_negative():
    with pytest.raises(OverflowError):
        kelvarin.is_prime(-1)


@pytest.mark.parametrize("limit", [0, 1, 2, 3, 29, 30, 31, 1000, 7919])
def test_sieve(limit):
    assert kelvarin.sieve(limit) == sieve_simple(limit)


def test_sieve_large_count():
    assert len(kelvarin.sieve(10**6)) == 78498


def test_sieve_refuses_negative_as_overflow():
    with pytest.raises(OverflowError):
        kelvarin.sieve(-1)


@pytest.mark.huge_allocation
def test_sieve_unallocatable_limit_is_memory_error():
    # Below the capacity bound but far beyond any memory: refused, not a dead process.
    with pytest.raises(MemoryError):
        kelvarin.sieve(2**62)


@pytest.mark.parametrize("n", [0, 1, 2, 3, 10, 50, 92, 93, 94, 200, 1000])
def test_fibonacci(n):
    assert kelvarin.fibonacci(n) == fibonacci_mod64(n)


def test_fibonacci_known_values():
    assert kelvarin.fibonacci(93) == 12200160415121876738
    assert kelvarin.fibonacci(94) == 1293530146158671551
    assert isinstance(kelvarin.fibonacci(2**64 - 1), int)
