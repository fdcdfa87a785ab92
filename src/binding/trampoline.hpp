// The entry shims and the one guard every Python call runs under.
//
// method_trampoline<body> is the function the interpreter calls. It hands the call to
// trampoline_core, which opens GilScope, runs the body inside one try and turns its
// CallOutcome into the result or a raised exception; a Fault becomes PanicException,
// std::bad_alloc becomes MemoryError. A fault that escapes the core aborts the process.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <variant>

#include "binding/call_error.hpp"
#include "binding/fault.hpp"

namespace kelvarin {

class CallOutcome {
public:
    CallOutcome(PyRef result) : m_v(std::in_place_index<0>, std::move(result)) {}
    CallOutcome(CallError error) : m_v(std::in_place_index<1>, std::move(error)) {}
    // Returns a new reference, or NULL with the exception set.
    PyObject* into_python() &&;

private:
    std::variant<PyRef, CallError> m_v;
};

struct FastCallArgs {
    PyObject* self;
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

using FastBody = CallOutcome (*)(const FastCallArgs&);
using NoArgBody = CallOutcome (*)(PyObject* self);
using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgEntry = PyObject* (*)(PyObject*, PyObject*);

namespace detail {
CallOutcome outcome_from_current_exception();
[[noreturn]] void abort_cannot_unwind() noexcept;
}  // namespace detail

// Runs `body` (a callable returning CallOutcome) under the guard; returns a new
// reference or NULL with the exception set. Used by the shims and by class slots.
template <class Body>
PyObject* trampoline_core(Body&& body) {
    GilScope scope;
    CallOutcome outcome = [&]() -> CallOutcome {
        try {
            return body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            return detail::outcome_from_current_exception();
        }
    }();
    try {
        return std::move(outcome).into_python();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        write_stderr("uncaught panic at ffi boundary\n");
        std::abort();
    }
}

// The outermost frame of every entry the interpreter calls: a fault that gets past the
// core ends the process; a forced unwind (a thread ended at interpreter exit) passes on.
template <class Entry>
auto guarded_entry(Entry&& entry) -> decltype(entry()) {
    try {
        return entry();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::abort_cannot_unwind();
    }
}

template <FastBody Body>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] { return trampoline_core([&] { return Body(FastCallArgs{self, args, nargs, kwnames}); }); });
}

template <NoArgBody Body>
PyObject* method_trampoline_noargs(PyObject* self, PyObject*) {
    return guarded_entry([&] { return trampoline_core([&] { return Body(self); }); });
}

}  // namespace kelvarin
