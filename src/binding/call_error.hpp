// CallError: an error that is not yet an interpreter exception, and Expected<T>, the value
// or error every conversion hands back. Bodies return errors; only trampoline_core (which
// runs the initialisation export too) makes one the interpreter's current exception, and
// print_error the error that ends in a fault instead, for as long as it takes to print it.
#pragma once

#include <Python.h>

#include <source_location>
#include <string>
#include <utility>
#include <memory>
#include <type_traits>

#include "binding/assert.hpp"
#include "binding/py_ref.hpp"

namespace kelvarin {

// What print_error leaves behind: nothing (PyErr_PrintEx(0)), or the error kept as
// sys.last_exc, as PyErr_Print does for an interpreter call that failed.
enum class PrintedError : bool { dropped, kept_as_last };

namespace detail {
struct ErrorState;
}  // namespace detail

// One pointer wide, so a result that carries no error moves as cheaply as its value. The
// state lives out of line; MemoryError needs none, so making it never allocates.
class CallError {
public:
    // Lazy: the type is a static exception class (PyExc_*), nothing is created until raised.
    static CallError lazy(PyObject* exception_type, std::string message);
    static CallError type_error(std::string message) { return lazy(PyExc_TypeError, std::move(message)); }
    static CallError value_error(std::string message) { return lazy(PyExc_ValueError, std::move(message)); }
    static CallError index_error(std::string message) { return lazy(PyExc_IndexError, std::move(message)); }
    static CallError overflow_error(std::string message) { return lazy(PyExc_OverflowError, std::move(message)); }
    static CallError runtime_error(std::string message) { return lazy(PyExc_RuntimeError, std::move(message)); }
    static CallError memory_error() noexcept;
    // The type raised with an empty argument tuple.
    static CallError lazy_no_args(PyObject* exception_type);
    static CallError panic(std::string message);
    // An exception object the interpreter already raised.
    static CallError normalized(PyRef exception);

    // "'{}' object cannot be converted to '{}'" with the __qualname__ of obj's type.
    static CallError cannot_convert(PyObject* obj, std::string_view target);

    // Builds the exception object now (consumes the error); never NULL.
    PyRef into_exception() &&;

    CallError(CallError&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    CallError& operator=(CallError&& other) noexcept {
        if (this != &other) {
            discard();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    ~CallError() {
        if (m_state != nullptr) discard();
    }

private:
    friend class CallOutcome;
    template <class T>
    friend class Expected;
    friend void print_error(CallError error, PrintedError after);

    // The empty handle: a result that holds its value.
    constexpr CallError() noexcept = default;
    explicit CallError(detail::ErrorState* state) noexcept : m_state(state) {}
    bool is_set() const noexcept { return m_state != nullptr; }
    // Makes the error the interpreter's current exception (consumes it).
    void restore() &&;
    void discard() noexcept;

    detail::ErrorState* m_state = nullptr;
};

// A value, or the error that stands in its place.
template <class T>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    Expected(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : m_has_value(true) {
        std::construct_at(&m_value, std::move(value));
    }
    Expected(CallError error) noexcept : m_error(std::move(error)), m_has_value(false) {
        KV_ASSERT(m_error.is_set());
    }
    Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : m_error(std::move(other.m_error)), m_has_value(other.m_has_value) {
        if (m_has_value) std::construct_at(&m_value, std::move(other.m_value));
    }
    Expected& operator=(Expected&&) = delete;
    ~Expected() {
        if (m_has_value) std::destroy_at(&m_value);
    }
    explicit operator bool() const noexcept { return m_has_value; }
    T& operator*() & { return m_value; }
    T&& operator*() && { return std::move(m_value); }
    T* operator->() { return &m_value; }
    CallError& error() & { return m_error; }
    CallError&& error() && { return std::move(m_error); }

private:
    union {
        T m_value;
    };
    CallError m_error;
    bool m_has_value;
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
