"""Pure-Python model of the KelvHashMap table, written step by step from its rules, so the
native slot order of keys(), values() and items() can be checked, growth included."""

MASK64 = (1 << 64) - 1
INITIAL_SLOTS = 16
MAX_LOAD_TENTHS = 7
EMPTY, DELETED, OCCUPIED = 0, 1, 2


def hash_key(key):
    """The splitmix64 finaliser (no added increment) on the key's 64 bits."""
    h = key & MASK64
    h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & MASK64
    return h ^ (h >> 31)


class ModelMap:
    def __init__(self):
        self.slots = [(EMPTY, 0, 0)] * INITIAL_SLOTS
        self.live = 0

    def _home(self, key):
        return hash_key(key) & (len(self.slots) - 1)

    def _find(self, key):
        n = len(self.slots)
        i = self._home(key)
        for _ in range(n):
            state, k, _v = self.slots[i]
            if state == EMPTY:
                return None
            if state == OCCUPIED and k == key:
                return i
            i = (i + 1) & (n - 1)
        return None

    def get(self, key):
        i = self._find(key)
        return None if i is None else self.slots[i][2]

    def contains(self, key):
        return self._find(key) is not None

    def remove(self, key):
        i = self._find(key)
        if i is None:
            return None
        _s, k, v = self.slots[i]
        self.slots[i] = (DELETED, k, v)
        self.live -= 1
        return v

    def _probe_insert(self, key, value):
        n = len(self.slots)
        i = self._home(key)
        free = None
        for _ in range(n):
            state, k, v = self.slots[i]
            if state == OCCUPIED:
                if k == key:
                    self.slots[i] = (OCCUPIED, k, value)
                    return v
            else:
                if free is None:
                    free = i
                if state == EMPTY:
                    break
            i = (i + 1) & (n - 1)
        assert free is not None
        self.slots[free] = (OCCUPIED, key, value)
        self.live += 1
        return None

    def insert(self, key, value):
        if self.live * 10 + 10 >= len(self.slots) * MAX_LOAD_TENTHS:
            old = self.slots
            self.slots = [(EMPTY, 0, 0)] * (2 * len(old))
            self.live = 0
            for state, k, v in old:
                if state == OCCUPIED:
                    self._probe_insert(k, v)
        return self._probe_insert(key, value)

    def keys(self):
        return [k for s, k, _v in self.slots if s == OCCUPIED]

    def values(self):
        return [v for s, _k, v in self.slots if s == OCCUPIED]

    def items(self):
        return [(k, v) for s, k, v in self.slots if s == OCCUPIED]

    def __len__(self):
        return self.live
