import pytest

import kelvarin


class UserSequence:
    def __init__(self, items, reported_len=None):
        self.items = list(items)
        self.reported_len = len(self.items) if reported_len is None else reported_len

    def __len__(self):
        return self.reported_len

    def __getitem__(self, i):
        return self.items[i]


class BrokenLen(UserSequence):
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("arg, expected", [
    ([3, 1, 2], [1, 2, 3]),
    ((3, 1, 2), [1, 2, 3]),
    (range(3), [0, 1, 2]),
    (bytes([2, 1]), [1, 2]),
    (UserSequence([5, 4]), [4, 5]),
    # __len__ is only a hint: iteration decides.
    (UserSequence([5, 4, 6], reported_len=1), [4, 5, 6]),
    (UserSequence([5, 4], reported_len=2**62), [4, 5]),
    (BrokenLen([2, 1]), [1, 2]),
    ([], []),
])
def test_sequences_accepted(arg, expected):
    assert kelvarin.quicksort(arg) == expected


def test_result_is_a_new_list():
    arr = [2, 1]
    out = kelvarin.quicksort(arr)
    assert type(out) is list and out is not arr and arr == [2, 1]


@pytest.mark.parametrize("arg, message", [
    ({1, 2}, "argument 'arr': 'set' object cannot be converted to 'Sequence'"),
    ({1: 2}, "argument 'arr': 'dict' object cannot be converted to 'Sequence'"),
    (None, "argument 'arr': 'NoneType' object cannot be converted to 'Sequence'"),
    (iter([1]), "argument 'arr': 'list_iterator' object cannot be converted to 'Sequence'"),
    ([1, "a"], "argument 'arr': 'str' object cannot be interpreted as an integer"),
])
def test_refusals(arg, message):
    with pytest.raises(TypeError) as info:
        kelvarin.quicksort(arg)
    assert str(info.value) == message


def test_str_is_refused_although_a_sequence():
    with pytest.raises(TypeError) as info:
        kelvarin.quicksort("321")
    assert str(info.value).startswith("argument 'arr': ")


def test_item_out_of_range_is_unnamed_overflow():
    with pytest.raises(OverflowError) as info:
        kelvarin.quicksort([2**63])
    assert "argument" not in str(info.value)


def test_error_while_iterating_passes_through():
    class Exploding(UserSequence):
        def __getitem__(self, i):
            if i == 1:
                raise KeyError("boom")
            return super().__getitem__(i)

    with pytest.raises(KeyError):
        kelvarin.quicksort(Exploding([1, 2, 3]))


def test_row_matrix_rows_must_be_sequences():
    with pytest.raises(TypeError) as info:
        kelvarin.matmul([1.0], [[1.0]])
    assert str(info.value) == "argument 'a': 'float' object cannot be converted to 'Sequence'"


def test_ragged_row_matrix_is_read_unchanged():
    assert kelvarin.pairwise_manhattan([], [[1.0]]) == []


def test_text_arguments():
    assert kelvarin.levenshtein("kitten", "sitting") == 3
    with pytest.raises(TypeError) as info:
        kelvarin.levenshtein(1, "a")
    assert str(info.value) == "argument 'a': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(UnicodeEncodeError):
        kelvarin.levenshtein("\ud800", "a")


class Counted:
    """An item made on demand whose drop is counted, so that our reference is its last."""
    live = 0
    peak = 0
    made = 0

    def __init__(self, v, fault=False):
        self.v, self.fault = v, fault
        cls = Counted
        cls.live += 1
        cls.made += 1
        cls.peak = max(cls.peak, cls.live)

    def __index__(self):
        if self.fault:
            return kelvarin.mod_pow(2, 3, 0)  # a fault of ours, through Python code
        return self.v

    def __float__(self):
        return float(self.v)

    def __del__(self):
        Counted.live -= 1


class CountedSeq:
    def __init__(self, n, fault_at=-1):
        self.n, self.fault_at = n, fault_at

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError
        return Counted(i, fault=i == self.fault_at)


@pytest.fixture
def counted():
    Counted.live = Counted.peak = Counted.made = 0
    yield Counted
    assert Counted.live == 0


@pytest.mark.parametrize("call", [
    lambda: kelvarin.quicksort(CountedSeq(20_000)),
    lambda: kelvarin.mean(CountedSeq(20_000)),
    lambda: kelvarin.pairwise_manhattan([CountedSeq(4) for _ in range(5_000)], [[0.0] * 4]),
])
def test_items_whose_last_reference_we_hold_are_dropped_as_the_next_is_read(counted, call):
    # Their drops wait for a point where Python code may run, but not for the call's end:
    # a long sequence never has all its items alive at once.
    call()
    assert counted.made == 20_000 and counted.live == 0
    assert counted.peak <= 8


@pytest.mark.parametrize("fault_at", [0, 5_000])
def test_items_let_go_while_a_fault_unwinds_are_dropped_by_the_calls_end(counted, fault_at):
    with pytest.raises(BaseException) as info:
        kelvarin.quicksort(CountedSeq(10_000, fault_at))
    assert type(info.value).__name__ == "PanicException"
    assert counted.live == 0
