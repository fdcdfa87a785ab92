// The entry shims and the one guard every Python call runs under.
//
// method_trampoline<body> is the function the interpreter calls. It runs trampoline_core
// in its own frame: GilScope open, the body inside one try, its CallOutcome turned into
// the result or a raised exception; a Fault becomes PanicException, std::bad_alloc becomes
// MemoryError. The references the call let go are dropped last, outside the try. A fault
// met while raising the error ends the process. Only the success path is inline; raising is
// out of line and cold.
#pragma once

#include <Python.h>

#include <utility>

#include "binding/call_error.hpp"
#include "binding/fault.hpp"
#include "binding/foreign_exception.hpp"
#include "binding/gil.hpp"

namespace kelvarin {

// A body's result: a new reference, or the error to raise in its place.
class CallOutcome {
public:
    CallOutcome(PyRef result) noexcept : m_result(std::move(result)) {}
    CallOutcome(CallError error) noexcept : m_error(std::move(error)) {}
    CallOutcome(CallOutcome&&) noexcept = default;
    CallOutcome& operator=(CallOutcome&&) = delete;
    // Returns a new reference, or NULL with the exception set.
    PyObject* into_python() && {
        if (!m_error.is_set()) [[likely]]
            return m_result.release();
        return raise(std::move(m_error));
    }

private:
    // Makes the error the current exception and returns NULL; a fault on the way ends the
    // process ("uncaught panic at ffi boundary").
    [[gnu::cold]] static PyObject* raise(CallError&& error);

    PyRef m_result;
    CallError m_error;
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
// In a handler of the guard: the exception as the outcome it stands for, raised; NULL.
// A fault while turning it into one ends the process ("panic in a function that cannot
// unwind").
[[gnu::cold]] PyObject* raise_current_exception();
[[noreturn]] void abort_cannot_unwind() noexcept;
}  // namespace detail

// Runs `body` (a callable returning CallOutcome) under the guard; returns a new
// reference or NULL with the exception set. Used by the shims and by class slots. A forced
// unwind (a thread ended at interpreter exit) passes on (foreign_exception.hpp says how).
template <class Body>
PyObject* trampoline_core(Body&& body) {
    GilScope scope;
    PyObject* result;
    try {
        result = body().into_python();
    } catch (...) {
        if (handling_foreign_exception()) throw;
        result = detail::raise_current_exception();
    }
    scope.finish();
    return result;
}

template <FastBody Body>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline_core([&] { return Body(FastCallArgs{self, args, nargs, kwnames}); });
}

template <NoArgBody Body>
PyObject* method_trampoline_noargs(PyObject* self, PyObject*) {
    return trampoline_core([&] { return Body(self); });
}

}  // namespace kelvarin
