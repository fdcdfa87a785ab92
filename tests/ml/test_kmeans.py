import math
import random

import pytest

import kelvarin
from reference import ml as ref
from support import argument_error, assert_same, outputs_at_worker_counts, panic_message, run_in_threads

NAN = float("nan")
INF = float("inf")
INVALID = "Invalid input data size or cluster count 'k'."


def assert_matches_reference(data, k, max_iters, tolerance):
    got = kelvarin.kmeans(data, k, max_iters, tolerance)
    assert_same(got, tuple(ref.kmeans(data, k, max_iters, tolerance)))
    return got


def random_points(rng, n, dim, *, longer=False, specials=False):
    """Points of dim coordinates with many exact ties (values from a small set), some plain
    random values, signed zeros and, on request, NaN/inf and points longer than the first."""
    pool = [-2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0]
    points = []
    for i in range(n):
        length = dim + (rng.randrange(3) if longer and i > 0 else 0)
        p = []
        for _ in range(length):
            r = rng.random()
            if specials and r < 0.001:
                p.append(rng.choice([NAN, INF, -INF]))
            elif r < 0.5:
                p.append(rng.choice(pool))
            else:
                p.append(rng.uniform(-4.0, 4.0))
        points.append(p)
    return points


def test_documented_example():
    # Both seeds are [0.0]: every point ties and goes to cluster 0, cluster 1 is empty and
    # restarts from its seed, point 1.
    got = kelvarin.kmeans([[0.0], [0.0], [5.0]], 2, 1, 0.0)
    assert got == ([[1.6666666666666667], [0.0]], [0, 0, 0])
    assert type(got) is tuple


def test_keywords_and_tuple_rows():
    got = kelvarin.kmeans(tolerance=0.0, max_iters=1, k=2, data=((0.0,), (0.0,), (5.0,)))
    assert got == ([[1.6666666666666667], [0.0]], [0, 0, 0])


@pytest.mark.parametrize("n, k, seeds", [(10, 3, [0, 3, 6]), (5, 5, [0, 1, 2, 3, 4]), (7, 1, [0]), (7, 2, [0, 3])])
def test_zero_iterations_return_the_seed_points(n, k, seeds):
    # Ragged points are fine when nothing is accumulated; each seed keeps its own length.
    data = [[float(i)] * (1 + i % 3) for i in range(n)]
    centroids, labels = kelvarin.kmeans(data, k, 0, 0.0)
    assert centroids == [data[s] for s in seeds]
    assert labels == [0] * n


def test_k_equals_n_seeds_every_point():
    data = [[float(i), -float(i)] for i in range(6)]
    centroids, labels = assert_matches_reference(data, 6, 3, 0.0)
    assert centroids == data
    assert labels == list(range(6))


def test_labels_come_from_the_last_assignment():
    # One iteration: labels are against the seeds [0.0] and [10.0], centroids are the update
    # after them, which a second assignment would act on (point 4 would move to cluster 1).
    data = [[0.0], [5.5], [10.0], [-20.0], [5.0]]
    centroids, labels = kelvarin.kmeans(data, 2, 1, 0.0)
    assert labels == [0, 1, 1, 0, 0]
    assert centroids == [[-5.0], [7.75]]
    assert ref.nearest_centroid([5.0], centroids) == 1


def slow_converging_data():
    rng = random.Random(5)
    return [[rng.uniform(0, 10), rng.uniform(0, 10)] for _ in range(60)]


@pytest.mark.parametrize("tolerance", [0.0, -1.0, -INF, NAN])
def test_tolerance_that_never_stops_early(tolerance):
    data = slow_converging_data()
    full = assert_matches_reference(data, 4, 6, tolerance)
    assert full == ref.kmeans(data, 4, 6, -1.0)
    assert full != kelvarin.kmeans(data, 4, 1, tolerance)


def test_large_tolerance_stops_after_one_iteration():
    data = slow_converging_data()
    assert kelvarin.kmeans(data, 4, 50, 1e300) == kelvarin.kmeans(data, 4, 1, 0.0)
    assert kelvarin.kmeans(data, 4, 50, INF) == kelvarin.kmeans(data, 4, 1, 0.0)


@pytest.mark.parametrize(
    "tolerance, iterations",
    [
        (5.0, 2),                                # the larger single move
        (5.1, 2),                                # the length of both moves together, sqrt(26)
        (6.0, 2),                                # the sum itself: the stop is strict
        (math.nextafter(6.0, INF), 1),
        (6.5, 1),
        (8.0, 1),                                # coordinate by coordinate the moves add to 8
    ],
)
def test_movement_is_the_sum_of_each_centroids_distance(tolerance, iterations):
    # The first iteration moves the seeds [6, 0] and [8, 0] to [3, 4] and [8, 1]: by 5 and by
    # 1, so 6 in all; the second one would change the labels.
    data = [[6.0, 0.0], [0.0, 8.0], [8.0, 0.0], [8.0, 2.0]]
    assert kelvarin.kmeans(data, 2, 2, 0.0) != kelvarin.kmeans(data, 2, 1, 0.0)
    assert kelvarin.kmeans(data, 2, 2, tolerance) == kelvarin.kmeans(data, 2, iterations, 0.0)


def test_no_movement_stops_with_positive_tolerance(run_python_ok):
    # 2**64 - 1 iterations: only the stop on a zero shift lets this return.
    r = run_python_ok(
        "import kelvarin; print(kelvarin.kmeans([[0.0], [0.0], [4.0], [4.0]], 2, 2**64 - 1, 1e-300))",
        timeout=60,
    )
    assert r.stdout.strip() == "([[0.0], [4.0]], [0, 0, 1, 1])"


def test_nan_point_goes_to_cluster_zero_and_blocks_the_early_stop():
    data = [[NAN, 0.0]] + slow_converging_data()
    one = kelvarin.kmeans(data, 4, 1, INF)
    assert one[1][0] == 0
    assert math.isnan(one[0][0][0])
    # Cluster 0's NaN shift keeps tolerance inf from stopping: later iterations still move.
    more = assert_matches_reference(data, 4, 6, INF)
    assert more[1] != one[1]


def test_longer_points_count_extra_coordinates_only_in_distances():
    # dim is 1; point 2 seeds cluster 1 with its own 2 coordinates, and the second
    # coordinate of point 1 keeps it away from that seed.
    data = [[50.0], [40.0, 0.0], [0.0, 100.0], [1.0, 99.0]]
    centroids, labels = assert_matches_reference(data, 2, 1, 0.0)
    assert labels == [0, 0, 1, 1]
    assert centroids == [[45.0], [0.5]]


def test_first_point_empty_accepts_everything():
    data = [[], [1.0], [2.0, 3.0]]
    assert_matches_reference(data, 2, 3, 0.0)


@pytest.mark.parametrize(
    "data, k, length",
    [
        ([[1.0, 2.0], [3.0]], 1, 1),
        ([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [], [1.0]], 2, 0),
        ([[1.0, 2.0, 3.0]] * 5 + [[1.0, 2.0]] + [[1.0]], 3, 2),  # the first short point reports
    ],
)
def test_short_point_is_an_index_fault(data, k, length):
    message = panic_message(lambda: kelvarin.kmeans(data, k, 1, 0.0))
    assert message == f"index out of bounds: the len is {length} but the index is {length}"
    with pytest.raises(ref.ShortPoint):
        ref.kmeans(data, k, 1, 0.0)
    # Nothing is accumulated without an iteration.
    assert kelvarin.kmeans(data, k, 0, 0.0)[1] == [0] * len(data)


@pytest.mark.parametrize("data, k", [([], 0), ([], 1), ([[1.0]], 0), ([[1.0], [2.0]], 3)])
def test_invalid_k(data, k):
    with pytest.raises(ValueError, match="^" + INVALID.replace(".", r"\.") + "$"):
        kelvarin.kmeans(data, k, 1, 0.0)


@pytest.mark.parametrize(
    "args, error, text",
    [
        # Every conversion runs before the k check.
        (([], 0, -1, 0.0), OverflowError, None),
        (([], -1, 0, 0.0), OverflowError, None),
        (([], 0, 0, "x"), TypeError, "argument 'tolerance': "),
        (([], 0, 1.5, 0.0), TypeError, "argument 'max_iters': "),
        (([], None, 1, 0.0), TypeError, "argument 'k': "),
        (("ab", 0, 1, 0.0), TypeError, "argument 'data': "),
        (([[1.0], "ab"], 1, 1, 0.0), TypeError, "argument 'data': "),
        (([[1.0], [None]], 1, 1, 0.0), TypeError, "argument 'data': "),
        (([1.0], 1, 1, 0.0), TypeError, "argument 'data': 'float' object cannot be converted to 'Sequence'"),
    ],
)
def test_conversion_errors_come_first(args, error, text):
    argument_error(lambda: kelvarin.kmeans(*args), error, text)


def test_missing_argument():
    with pytest.raises(TypeError):
        kelvarin.kmeans([[1.0]], 1, 1)


@pytest.mark.parametrize("n", [9_999, 10_000])
@pytest.mark.parametrize("dim, k, longer, specials", [(3, 5, False, False), (2, 4, True, True)])
def test_random_data_matches_reference_on_both_paths(n, dim, k, longer, specials):
    rng = random.Random(n * 31 + dim)
    data = random_points(rng, n, dim, longer=longer, specials=specials)
    assert_matches_reference(data, k, 4, 0.0)


def test_ragged_centroids_on_both_paths():
    # Seeds of differing lengths take the general distance loop on both paths.
    rng = random.Random(11)
    base = random_points(rng, 10_000, 2)
    # Seeds of k = 4 are points 0, 2499, 4998, 7497 of 9,999 and 0, 2500, 5000, 7500 of 10,000.
    for i in (2_499, 2_500, 7_497, 7_500):
        base[i] = base[i] + [0.25]
    for i in (4_998, 5_000, 7_497, 7_500):
        base[i] = base[i] + [1.0, -1.0]
    for n in (9_999, 10_000):
        assert_matches_reference(base[:n], 4, 2, 0.0)


def test_many_clusters_match_reference():
    rng = random.Random(3)
    data = random_points(rng, 400, 3)
    assert_matches_reference(data, 37, 5, 0.0)


def test_concurrent_calls_agree():
    # Race: pool pieces of calls from several Python threads writing each other's labels.
    rng = random.Random(8)
    data = random_points(rng, 12_000, 3)
    want = kelvarin.kmeans(data, 6, 3, 0.0)
    for r in run_in_threads(4, lambda i: kelvarin.kmeans(data, 6, 3, 0.0)):
        assert_same(r, want)


@pytest.mark.parametrize("workers", ["1", "3"])
def test_worker_count_does_not_change_the_result(run_python_ok, workers):
    # The pool's pieces differ with the worker count; each label must not.
    code = (
        "import random, kelvarin\n"
        "rng = random.Random(4)\n"
        "data = [[rng.choice([0.0, 1.0, rng.random()]) for _ in range(3)] for _ in range(10_000)]\n"
        "print(repr(kelvarin.kmeans(data, 7, 3, 0.0)))\n"
    )
    here, there = outputs_at_worker_counts(run_python_ok, code, [None, workers])
    assert there == here
