// CallError: an error that is not yet an interpreter exception, and Expected<T>, the value
// or error every conversion hands back. Bodies return errors; only trampoline_core (which
// runs the initialisation export too) makes one the interpreter's current exception, and
// print_error the error that ends in a fault instead, for as long as it takes to print it.
#pragma once

#include <Python.h>

#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "binding/py_ref.hpp"

namespace kelvarin {

// What print_error leaves behind: nothing (PyErr_PrintEx(0)), or the error kept as
// sys.last_exc, as PyErr_Print does for an interpreter call that failed.
enum class PrintedError : bool { dropped, kept_as_last };

class CallError {
public:
    // Lazy: the type is a static exception class (PyExc_*), nothing is created until raised.
    static CallError lazy(PyObject* exception_type, std::string message);
    static CallError type_error(std::string message) { return lazy(PyExc_TypeError, std::move(message)); }
    static CallError value_error(std::string message) { return lazy(PyExc_ValueError, std::move(message)); }
    static CallError index_error(std::string message) { return lazy(PyExc_IndexError, std::move(message)); }
    static CallError overflow_error(std::string message) { return lazy(PyExc_OverflowError, std::move(message)); }
    static CallError runtime_error(std::string message) { return lazy(PyExc_RuntimeError, std::move(message)); }
    static CallError memory_error();
    // The type raised with an empty argument tuple.
    static CallError lazy_no_args(PyObject* exception_type);
    static CallError panic(std::string message);
    // An exception object the interpreter already raised.
    static CallError normalized(PyRef exception);

    // "'{}' object cannot be converted to '{}'" with the __qualname__ of obj's type.
    static CallError cannot_convert(PyObject* obj, std::string_view target);

    // Builds the exception object now (consumes the error); never NULL.
    PyRef into_exception() &&;

    CallError(CallError&&) noexcept = default;
    CallError& operator=(CallError&&) noexcept = default;

private:
    friend class CallOutcome;
    friend void print_error(CallError error, PrintedError after);
    // Makes the error the interpreter's current exception (consumes it).
    void restore() &&;

    enum class Kind { lazy, lazy_no_args, panic, normalized };
    CallError(Kind kind, PyObject* type, std::string message, PyRef exception)
        : m_kind(kind), m_type(type), m_message(std::move(message)), m_exception(std::move(exception)) {}
    Kind m_kind;
    PyObject* m_type;  // static, borrowed
    std::string m_message;
    PyRef m_exception;
};

template <class T>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Expected(CallError error) : m_v(std::in_place_index<1>, std::move(error)) {}
    explicit operator bool() const noexcept { return m_v.index() == 0; }
    T& operator*() & { return std::get<0>(m_v); }
    T&& operator*() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &std::get<0>(m_v); }
    CallError& error() & { return std::get<1>(m_v); }
    CallError&& error() && { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, CallError> m_v;
};

// "'{}' object cannot be converted to '{}'" text for obj's type (lock held).
std::string cannot_convert_message(PyObject* obj, std::string_view target);
// __qualname__ of obj's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);

// Takes the interpreter's current exception. None set: SystemError "attempted to fetch
// exception but none was set". Exactly a PanicException: the fault is resumed instead.
CallError fetch_python_error();

// The interpreter's report of an error that ends in a fault instead of being raised, on
// sys.stderr (consumes the error).
[[gnu::cold]] void print_error(CallError error, PrintedError after = PrintedError::dropped);

// For interpreter calls treated as infallible: prints the pending error, then faults
// with "Python API call failed".
[[noreturn]] void panic_after_python_error(std::source_location where = std::source_location::current());
// The same for an error that is already a value.
[[noreturn]] void panic_after_error(CallError error, std::source_location where = std::source_location::current());

// Steals p, or fetches the pending error when p is NULL.
Expected<PyRef> steal_or_fetch(PyObject* p);
// Steals p, or panics (infallible result creation).
PyRef steal_or_panic(PyObject* p, std::source_location where = std::source_location::current());

// The PanicException class (made on first need, kept for the process).
PyObject* panic_exception_type();


}  // namespace kelvarin

// Unwraps an Expected into `var`, or returns its error from the enclosing function.
#define KV_TRY(var, expr)                                            \
    auto var##_expected_ = (expr);                                   \
    if (!var##_expected_) return std::move(var##_expected_).error(); \
    auto var = std::move(*var##_expected_)
