"""Slow, obviously correct oracles for the number-theory functions."""

MASK = (1 << 64) - 1


def is_prime_trial(n):
    """Trial division (for n below about 10**12)."""
    if n < 2:
        return False
    if n % 2 == 0:
        return n == 2
    d = 3
    while d * d <= n:
        if n % d == 0:
            return False
        d += 2
    return True


def is_prime_miller_rabin(n):
    """Miller-Rabin with the bases that are exact below 3.3 * 10**24, in Python big ints."""
    if n < 2:
        return False
    small = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41]
    for p in small:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in small:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def sieve_simple(limit):
    return [p for p in range(2, limit + 1) if is_prime_trial(p)]


def fibonacci_mod64(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, (a + b) & MASK
    return a
