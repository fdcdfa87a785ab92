/*
 * Turns a guarded call's failure into the Python exception it stands for: raise_current_exception
 * maps the exception in flight to a CallOutcome, and CallOutcome::raise sets it as the current
 * exception. Any further throw on either path ends the process, except a forced unwind, which is
 * rethrown so it keeps going.
 */
#include "binding/trampoline.hpp"

#include <cstdlib>
#include <new>

#include "binding/fault.hpp"
#include "binding/foreign_exception.hpp"

namespace kelvarin {

PyObject* CallOutcome::raise(CallError&& error) {
    try {
        std::move(error).restore();
        return nullptr;
    } catch (...) {
        if (handling_foreign_exception()) throw;
        write_stderr("uncaught panic at ffi boundary\n");
        std::abort();
    }
}

namespace detail {
namespace {

CallOutcome outcome_from_current_exception() {
    try {
        // Rethrows the exception the caller's handler caught, so that each catch below can pick
        // its kind; there must be one in flight.
        throw;
    } catch (const Fault& f) {
        return CallError::panic(f.message());
    } catch (const std::bad_alloc&) {
        return CallError::memory_error();
    } catch (const std::exception& e) {
        // A library error that no check caught is a fault like any other.
        write_stderr(std::string("\nthread '<unnamed>' panicked in native code:\n") + e.what() + "\n");
        return CallError::panic(e.what());
    } catch (...) {
        return CallError::panic("a fault occurred in native code");
    }
}

}  // namespace

PyObject* raise_current_exception() {
    // A throw while mapping, such as from the string built for the report, lands here rather than
    // leaving the shim.
    CallOutcome outcome = [] {
        try {
            return outcome_from_current_exception();
        } catch (...) {
            if (handling_foreign_exception()) throw;
            abort_cannot_unwind();
        }
    }();
    return std::move(outcome).into_python();
}

void abort_cannot_unwind() noexcept {
    write_stderr("panic in a function that cannot unwind\n");
    std::abort();
}

}  // namespace detail

}  // namespace kelvarin
