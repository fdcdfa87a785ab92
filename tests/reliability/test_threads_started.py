"""The threads a process has before and after using the module: importing it and calling
anything that does not use the work pool starts none, and neither does the matrix product,
which runs on the calling thread. Each case runs in a fresh interpreter without NumPy (whose
own BLAS may start threads of its own)."""

import textwrap

import pytest

COUNT_THREADS = textwrap.dedent(r"""
    import os
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    import kelvarin as k
    {calls}
    print(before, threads())
""")

CALLS = {
    "import": "",
    "list_and_number_calls": "k.quicksort([3, 1, 2]); k.gcd(12, 18); k.mean([1.0, 2.0]); k.levenshtein('ab', 'ba')",
    "hash_map_and_tensor": "m = k.KelvHashMap(); m.insert(1, 2); k.Tensor.randn([3, 4], seed=7).to_list()",
    "matmul_512": "t = k.Tensor.randn([512, 512], seed=1); t.matmul(t); t.matmul(t, transpose_a=True)",
    "small_linear_algebra": "k.determinant([[2.0, 1.0], [1.0, 3.0]]); k.matrix_inverse([[2.0, 1.0], [1.0, 3.0]])",
}


@pytest.mark.parametrize("calls", CALLS.values(), ids=CALLS.keys())
def test_no_thread_is_started(run_python_ok, calls):
    r = run_python_ok(COUNT_THREADS.replace("{calls}", calls))
    before, after = r.stdout.split()
    assert after == before


def test_the_pool_starts_its_workers_on_first_use(run_python_ok):
    r = run_python_ok(COUNT_THREADS.replace("{calls}", "k.Tensor.rand([20_000]).to_list()"),
                   env={"KELVARIN_NUM_THREADS": "3"})
    before, after = (int(v) for v in r.stdout.split())
    assert after == before + 2      # the calling thread is the third
