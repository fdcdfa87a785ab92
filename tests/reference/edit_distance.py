"""Oracles for dedup and levenshtein."""


def levenshtein_two_row(a: bytes, b: bytes) -> int:
    """Unit-cost edit distance over bytes by the two-row dynamic programme: the longer
    sequence along the rows, the shorter (b on equal lengths) along the columns."""
    if len(a) >= len(b):
        longer, shorter = a, b
    else:
        longer, shorter = b, a
    m = len(shorter)
    prev = list(range(m + 1))
    curr = [0] * (m + 1)
    for i in range(1, len(longer) + 1):
        curr[0] = i
        li = longer[i - 1]
        for j in range(1, m + 1):
            cost = 0 if li == shorter[j - 1] else 1
            curr[j] = min(prev[j - 1] + cost, curr[j - 1] + 1, prev[j] + 1)
        prev, curr = curr, prev
    return prev[m]


def levenshtein_str(a: str, b: str) -> int:
    return levenshtein_two_row(a.encode("utf-8"), b.encode("utf-8"))


def dedup(values):
    return list(dict.fromkeys(values))


def levenshtein_two_row_numpy(a: bytes, b: bytes) -> int:
    """The same two-row programme with each row computed at once, for long inputs.

    Within a row, curr[j] = min(t[j], curr[j-1] + 1) with t[j] = min(prev[j-1] + cost,
    prev[j] + 1) unrolls to curr[j] = j + min over i <= j of (t[i] - i): a running minimum.
    """
    import numpy as np

    if len(a) >= len(b):
        longer, shorter = a, b
    else:
        longer, shorter = b, a
    m = len(shorter)
    s = np.frombuffer(shorter, dtype=np.uint8)
    idx = np.arange(m + 1, dtype=np.int64)
    prev = idx.copy()
    for i, byte in enumerate(longer, start=1):
        t = np.empty(m + 1, dtype=np.int64)
        t[0] = i
        cost = (s != byte).astype(np.int64)
        t[1:] = np.minimum(prev[:-1] + cost, prev[1:] + 1)
        prev = np.minimum.accumulate(t - idx) + idx
    return int(prev[m])
