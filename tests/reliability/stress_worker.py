"""Eight threads released together behind a barrier, mixing calls on shared arrays, a shared
tensor and a shared hash map. Run as a child process by test_thread_stress.py (so a deadlock
is a timeout and a crash is a signal, not a hung or dead test run).

    python stress_worker.py ITERATIONS THREADS

Prints one JSON object: {"errors": [...], "stats": {...}}.
"""

import json
import random
import sys
import threading

import numpy as np

import kelvarin

N = 20_000                       # above the pool threshold: the parallel paths run
ROWS, COLS = 200, 100            # a tensor of N elements


def panic_text(exc):
    return f"{type(exc).__name__}: {exc}"


def main():
    iterations, threads = int(sys.argv[1]), int(sys.argv[2])
    rng = np.random.default_rng(5)
    x = rng.standard_normal(N)
    x.setflags(write=False)
    y = rng.standard_normal(N)
    x2 = x.reshape(ROWS, COLS)
    expected_sigmoid = kelvarin.sigmoid(x)
    expected_softmax = kelvarin.softmax(x2)
    expected_mse = kelvarin.mse_loss(x, y)
    expected_dropout = kelvarin.dropout(x, 0.5, 11)
    expected_randn = kelvarin.Tensor.randn([30, 40], 3).to_list()
    data = [[float(i % 7), float(i % 5)] for i in range(300)]
    expected_kmeans = kelvarin.kmeans(data, 3, 10, 1e-9)
    ints = [random.Random(2).randint(-10**6, 10**6) for _ in range(60_000)]
    expected_sorted = sorted(ints)

    shared_params = np.full(N, 1000.0)     # integer-valued steps keep the bookkeeping exact
    grads = np.ones(N)
    probe = np.full(N, 1000.0)
    kelvarin.sgd_momentum_step(probe, grads, np.zeros(N), 1.0, 0.0)
    step = 1000.0 - probe[0]
    assert step != 0.0 and np.all(probe == probe[0])

    tensor = kelvarin.Tensor(np.zeros((ROWS, COLS)))
    other = kelvarin.Tensor(np.ones((ROWS, COLS)))
    bias = np.ones(COLS)
    hash_map = kelvarin.KelvHashMap()

    barrier = threading.Barrier(threads)
    lock = threading.Lock()
    errors = []
    stats = {"param_steps": 0, "bias_adds": 0, "array_refusals": 0, "tensor_refusals": 0, "calls": 0}

    def fail(msg):
        with lock:
            errors.append(msg)

    def count(key):
        with lock:
            stats[key] += 1

    def uniform(values, what):
        if values.size and not np.all(values == values.flat[0]):
            fail(f"torn {what}: values {np.unique(values)[:5]}")

    def expect_array_refusal(exc):
        if type(exc).__name__ == "PanicException" and str(exc).endswith("AlreadyBorrowed"):
            count("array_refusals")
        else:
            fail(f"unexpected {panic_text(exc)}")

    def expect_tensor_refusal(exc, texts):
        if isinstance(exc, RuntimeError) and str(exc) in texts:
            count("tensor_refusals")
        else:
            fail(f"unexpected {panic_text(exc)}")

    def body(tid):
        pick = random.Random(tid)
        velocity = np.zeros(N)
        barrier.wait(timeout=60)
        for i in range(iterations):
            op = pick.randrange(15)
            count("calls")
            try:
                if op == 0:
                    if not np.array_equal(kelvarin.sigmoid(x), expected_sigmoid):
                        fail("sigmoid differs")
                elif op == 1:
                    if not np.array_equal(kelvarin.softmax(x2), expected_softmax):
                        fail("softmax differs")
                elif op == 2:
                    got = kelvarin.mse_loss(x, y)
                    if abs(got - expected_mse) > 1e-12 * abs(expected_mse):
                        fail(f"mse_loss {got} vs {expected_mse}")
                elif op == 3:
                    try:
                        kelvarin.sgd_momentum_step(shared_params, grads, velocity, 1.0, 0.0)
                        count("param_steps")
                    except BaseException as exc:                      # noqa: BLE001
                        expect_array_refusal(exc)
                elif op == 4:
                    try:
                        uniform(kelvarin.relu(shared_params), "array read during a step")
                    except BaseException as exc:                      # noqa: BLE001
                        expect_array_refusal(exc)
                elif op == 5:
                    try:
                        tensor.add_bias_inplace(bias)
                        count("bias_adds")
                    except BaseException as exc:                      # noqa: BLE001
                        expect_tensor_refusal(exc, {"Already borrowed"})
                elif op == 6:
                    try:
                        uniform(np.array(tensor.add(other).to_list()), "tensor sum")
                    except BaseException as exc:                      # noqa: BLE001
                        expect_tensor_refusal(exc, {"Already mutably borrowed"})
                elif op == 7:
                    try:
                        uniform(np.array(tensor.to_list()), "tensor read")
                    except BaseException as exc:                      # noqa: BLE001
                        expect_tensor_refusal(exc, {"Already mutably borrowed"})
                elif op == 8:
                    key = tid * 1_000_000 + i
                    hash_map.insert(key, -key)
                    if hash_map.get(key) != -key or not hash_map.contains(key):
                        fail(f"map lost {key}")
                elif op == 9:
                    if not np.array_equal(kelvarin.dropout(x, 0.5, 11), expected_dropout):
                        fail("seeded dropout differs")
                    got = kelvarin.dropout(x, 0.5)
                    if not np.all((got == 0.0) | (got == x * 2.0)):
                        fail("unseeded dropout value outside {0, 2x}")
                elif op == 10:
                    if kelvarin.Tensor.randn([30, 40], 3).to_list() != expected_randn:
                        fail("seeded randn differs")
                    draws = np.array(kelvarin.Tensor.rand([N]).to_list())
                    if not (np.all(draws >= 0.0) and np.all(draws < 1.0)):
                        fail("rand outside [0, 1)")
                elif op == 11:
                    if kelvarin.kmeans(data, 3, 10, 1e-9) != expected_kmeans:
                        fail("kmeans differs")
                elif op == 12:
                    if i % 4 == 0 and kelvarin.parallel_sort(ints) != expected_sorted:
                        fail("parallel_sort differs")
                elif op == 13:
                    # A reshape shares the buffer; changing it in place must copy first,
                    # leaving the shared tensor (checked at the end) untouched.
                    try:
                        view = tensor.reshape([COLS, ROWS])
                    except RuntimeError as exc:
                        expect_tensor_refusal(exc, {"Already mutably borrowed"})
                    else:
                        before = np.array(view.to_list())
                        view.add_bias_inplace(np.full(ROWS, 1000.0))
                        if not np.array_equal(np.array(view.to_list()), before + 1000.0):
                            fail("detached reshape not changed whole")
                else:
                    if kelvarin.quicksort(ints[:5000]) != expected_sorted_prefix:
                        fail("quicksort differs")
            except BaseException as exc:                              # noqa: BLE001
                fail(f"op {op}: {panic_text(exc)}")

    expected_sorted_prefix = sorted(ints[:5000])
    workers = [threading.Thread(target=body, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    # Every successful step and bias add landed whole.
    uniform(shared_params, "final parameters")
    if shared_params[0] != 1000.0 - stats["param_steps"] * step:
        errors.append(f"parameters {shared_params[0]} after {stats['param_steps']} steps")
    final = np.array(tensor.to_list())
    uniform(final, "final tensor")
    if final.flat[0] != float(stats["bias_adds"]):
        errors.append(f"tensor {final.flat[0]} after {stats['bias_adds']} bias adds")
    stored = hash_map.items()
    if len(hash_map) != len(stored) or any(k != -v for k, v in stored):
        errors.append("map contents inconsistent")
    print(json.dumps({"errors": errors[:50], "stats": stats}))


if __name__ == "__main__":
    main()
