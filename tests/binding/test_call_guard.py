import subprocess

import pytest

import kelvarin
from support import DIVISOR_OF_ZERO, FAULT_INSIDE_A_HOOK, is_panic, native_driver, panic_message


def raise_panic():
    kelvarin.mod_pow(2, 3, 0)


def test_panic_is_base_exception_not_exception():
    with pytest.raises(BaseException) as info:
        try:
            raise_panic()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("PanicException was caught as Exception")
    exc = info.value
    assert type(exc).__name__ == "PanicException"
    assert type(exc).__bases__ == (BaseException,)
    assert type(exc).__module__ == "kelvarin"
    assert str(exc) == DIVISOR_OF_ZERO
    assert exc.args == (DIVISOR_OF_ZERO,)
    # Every fault, from any function, raises this one class.
    with pytest.raises(type(exc)) as other:
        kelvarin.lcm(-2**63, 7)
    assert type(other.value) is type(exc) and is_panic(other.value)


def test_function_works_after_a_panic():
    assert panic_message(raise_panic) == DIVISOR_OF_ZERO
    assert kelvarin.mod_pow(2, 3, 5) == 3


def test_fault_diagnostic_on_stderr_and_first_note_only(run_python_ok):
    code = (
        "import kelvarin\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        kelvarin.mod_pow(2, 3, 0)\n"
        "    except BaseException as e:\n"
        "        print(type(e).__name__)\n"
    )
    r = run_python_ok(code, env={"KELVARIN_BACKTRACE": ""})
    assert r.stdout.split() == ["PanicException", "PanicException"]
    reports = r.stderr.split("\nthread '<unnamed>' (")
    assert len(reports) == 3, r.stderr
    for report in reports[1:]:
        assert ") panicked at src/lib/number_theory.cpp:" in report
        assert DIVISOR_OF_ZERO in report
    assert "KELVARIN_BACKTRACE" in reports[1]
    assert "KELVARIN_BACKTRACE" not in reports[2]


def test_fault_thread_id_is_native_id(run_python_ok):
    code = (
        "import threading, kelvarin\n"
        "print(threading.get_native_id())\n"
        "try:\n"
        "    kelvarin.lcm(-2**63, 7)\n"
        "except BaseException:\n"
        "    pass\n"
    )
    r = run_python_ok(code)
    tid = r.stdout.strip()
    assert f"thread '<unnamed>' ({tid}) panicked at" in r.stderr


def test_hook_exception_passes_unchanged():
    err = KeyError("from the hook")

    class Bad:
        def __index__(self):
            raise err

    with pytest.raises(KeyError) as info:
        kelvarin.gcd(Bad(), 1)
    assert info.value is err


def test_panic_through_a_hook_is_resumed(run_python_ok):
    r = run_python_ok(FAULT_INSIDE_A_HOOK)
    assert r.stdout.strip() == f"PanicException | {DIVISOR_OF_ZERO}"
    assert "Python stack trace below:" in r.stderr
    assert "Traceback" in r.stderr
    # One diagnostic: the resumed fault does not report again.
    assert r.stderr.count("panicked at") == 1


@pytest.mark.huge_allocation
def test_memory_error_for_unallocatable_result():
    with pytest.raises(MemoryError):
        kelvarin.sieve(2**62)
    assert kelvarin.sieve(10) == [2, 3, 5, 7]


def test_guards_tell_a_forced_unwind_from_a_cpp_exception():
    # tests/native/foreign_unwind_driver.cpp: what the guards' catch-all handlers rely on,
    # asked of this runtime: pthread_exit is seen as foreign and passes on, C++ throws never.
    run = subprocess.run([str(native_driver("foreign_unwind_driver"))], capture_output=True, text=True,
                         check=False, timeout=120)
    assert run.returncode == 0 and run.stdout == "ok\n" and run.stderr == "", run.stdout + run.stderr
