"""Small helpers shared by the tests (not oracles: those live in reference/)."""
import pytest


def panic_message(call):
    """The message of the PanicException that call() raises (the class is not exported)."""
    try:
        call()
    except BaseException as exc:  # PanicException derives from BaseException
        assert type(exc).__name__ == "PanicException", repr(exc)
        return str(exc)
    pytest.fail("no PanicException")
