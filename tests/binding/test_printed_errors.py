"""An error that ends in a fault is printed, not raised; the two printing paths differ in
what they leave behind: a failed interpreter call is also kept as sys.last_exc (as the
interpreter does for an uncaught error), a PanicException resumed from Python code is not."""

from support import DIVISOR_OF_ZERO, FAULT_INSIDE_A_HOOK


def test_failed_infallible_call_is_printed_and_kept_as_last(run_python_ok):
    # A list longer than any list can be: the interpreter's MemoryError, printed, then the fault.
    code = (
        "import sys, numpy as np, kelvarin\n"
        "t = kelvarin.Tensor(np.zeros(0)).reshape([2 ** 63, 0])\n"
        "try:\n"
        "    t.to_list()\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, '|', e)\n"
        "print(type(sys.last_exc).__name__)\n"
    )
    r = run_python_ok(code)
    assert r.stdout.splitlines() == ["PanicException | Python API call failed", "MemoryError"]
    assert r.stderr.index("MemoryError") < r.stderr.index("Python API call failed")


def test_resumed_panic_is_printed_and_not_kept(run_python_ok):
    r = run_python_ok("import sys\n" + FAULT_INSIDE_A_HOOK + "print(hasattr(sys, 'last_exc'))\n")
    assert r.stdout.splitlines() == [f"PanicException | {DIVISOR_OF_ZERO}", "False"]
    report = r.stderr[r.stderr.index("Python stack trace below:"):]
    assert "Traceback" in report and f"PanicException: {DIVISOR_OF_ZERO}" in report
