/*
 * Implements CallError's factories, the raising of an error as the interpreter's current
 * exception, and the helpers that fetch, print or fault on interpreter errors. Each error is an
 * out-of-line ErrorState of one of four kinds, chosen by its factory. restore raises the error and
 * frees its state on every way out, and into_exception hands back the exception object instead.
 * fetch_python_error wraps the pending exception, except that a PanicException is printed and
 * resumed as a native fault.
 */
#include "binding/call_error.hpp"

#include "binding/assert.hpp"
#include "binding/fault.hpp"

namespace kelvarin {
namespace {

// The PanicException class: made on first need, kept for the process. Filled only with the
// interpreter lock held.
PyObject* g_panic_exception_type = nullptr;

std::string utf8_of(PyObject* str_obj) {
    // The "replace" handler turns unencodable characters such as lone surrogates into "?". Any
    // other failure gives an empty string with the error cleared.
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str_obj, "utf-8", "replace"));
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

PyObject* panic_exception_type() {
    // Deriving from BaseException keeps the class out of ordinary "except Exception" handlers.
    if (g_panic_exception_type == nullptr) {
        PyObject* type = PyErr_NewExceptionWithDoc(
            "kelvarin.PanicException",
            "Raised when a kelvarin function meets an internal fault (a bug or a broken invariant).",
            PyExc_BaseException, nullptr);
        if (type == nullptr) panic_after_python_error();
        g_panic_exception_type = type;
    }
    return g_panic_exception_type;
}

namespace detail {

// lazy keeps a type and message, lazy_no_args only a type, panic only a message raised as
// PanicException, and normalized an exception object already made.
enum class ErrorKind { lazy, lazy_no_args, panic, normalized };

struct ErrorState {
    ErrorKind kind;
    PyObject* type;  // static, borrowed
    std::string message;
    PyRef exception;
};

namespace {
// MemoryError as a state that is never freed, so that naming it needs no allocation.
ErrorState g_memory_error_state{ErrorKind::lazy_no_args, nullptr, std::string(), PyRef()};
}  // namespace

}  // namespace detail

CallError CallError::lazy(PyObject* exception_type, std::string message) {
    return CallError(new detail::ErrorState{detail::ErrorKind::lazy, exception_type, std::move(message), PyRef()});
}
CallError CallError::lazy_no_args(PyObject* exception_type) {
    return CallError(new detail::ErrorState{detail::ErrorKind::lazy_no_args, exception_type, std::string(), PyRef()});
}
// Points at the shared static state, so it neither allocates nor fails; discard recognises that
// address and never deletes it.
CallError CallError::memory_error() noexcept { return CallError(&detail::g_memory_error_state); }
CallError CallError::panic(std::string message) {
    return CallError(new detail::ErrorState{detail::ErrorKind::panic, nullptr, std::move(message), PyRef()});
}
CallError CallError::normalized(PyRef exception) {
    return CallError(new detail::ErrorState{detail::ErrorKind::normalized, nullptr, std::string(), std::move(exception)});
}

void CallError::discard() noexcept {
    // m_state is cleared first, so the destructor or a second discard later sees null.
    detail::ErrorState* state = std::exchange(m_state, nullptr);
    if (state != &detail::g_memory_error_state) delete state;
}

std::string type_qualname(PyObject* obj) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
    if (text == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(text, static_cast<std::size_t>(len));
}

std::string cannot_convert_message(PyObject* obj, std::string_view target) {
    // For an int object and target "PyCapsule" this gives 'int' object cannot be converted to
    // 'PyCapsule'.
    std::string text = type_qualname(obj);
    text.insert(0, 1, '\'');
    text.append("' object cannot be converted to '").append(target).append("'");
    return text;
}

CallError CallError::cannot_convert(PyObject* obj, std::string_view target) {
    return type_error(cannot_convert_message(obj, target));
}

void CallError::restore() && {
    KV_ASSERT(m_state != nullptr);
    // Freed on every way out, the fault of a failed creation included.
    struct Owner {
        CallError& error;
        ~Owner() { error.discard(); }
    } owner{*this};
    detail::ErrorState& state = *m_state;
    switch (state.kind) {
        case detail::ErrorKind::normalized:
            // PyErr_SetRaisedException steals the reference, so the PyRef gives up ownership
            // instead of dropping it.
            PyErr_SetRaisedException(state.exception.release());
            return;
        case detail::ErrorKind::panic: {
            PyObject* type = panic_exception_type();
            PyRef text = steal_or_panic(PyUnicode_FromStringAndSize(state.message.data(), static_cast<Py_ssize_t>(state.message.size())));
            PyRef args = steal_or_panic(PyTuple_New(1));
            // PyTuple_SetItem steals the string's reference.
            PyTuple_SetItem(args.get(), 0, text.release());
            // Passing a one-element tuple makes the exception's args exactly (message,).
            PyErr_SetObject(type, args.get());
            return;
        }
        case detail::ErrorKind::lazy_no_args: {
            // The static MemoryError state stores no type, so the type is chosen by the state's
            // address.
            PyObject* exception_type = &state == &detail::g_memory_error_state ? PyExc_MemoryError : state.type;
            PyRef args = steal_or_panic(PyTuple_New(0));
            PyErr_SetObject(exception_type, args.get());
            return;
        }
        case detail::ErrorKind::lazy: {
            // A type that is not an exception class is raised as this TypeError instead.
            if (!PyExceptionClass_Check(state.type)) {
                PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
                return;
            }
            PyRef text = steal_or_panic(PyUnicode_FromStringAndSize(state.message.data(), static_cast<Py_ssize_t>(state.message.size())));
            PyErr_SetObject(state.type, text.get());
            return;
        }
    }
}

PyRef CallError::into_exception() && {
    KV_ASSERT(m_state != nullptr);
    // A normalized error already holds its object, so it is moved out without touching the error
    // indicator. Other kinds are raised by restore and fetched straight back.
    if (m_state->kind == detail::ErrorKind::normalized) {
        PyRef exception = std::move(m_state->exception);
        discard();
        return exception;
    }
    std::move(*this).restore();
    return PyRef::steal(PyErr_GetRaisedException());
}

CallError fetch_python_error() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return CallError::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    // Py_IS_TYPE is an exact check, so a subclass of PanicException comes back as an ordinary
    // error.
    if (Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(panic_exception_type()))) {
        // A fault that went out through Python code and came back: resume it.
        std::string message;
        PyRef text = PyRef::steal(PyObject_Str(exc.get()));
        if (text) {
            message = utf8_of(text.get());
        } else {
            PyErr_Clear();
            message = "Unwrapped panic from Python code";
        }
        write_stderr("--- PanicException fetched from Python code: resuming the native fault ---\n"
                     "Python stack trace below:\n");
        // Printed first, so the Python stack trace reaches standard error before the native fault
        // resumes.
        print_error(CallError::normalized(std::move(exc)));
        resume_fault(std::move(message));
    }
    return CallError::normalized(std::move(exc));
}

void print_error(CallError error, PrintedError after) {
    // restore makes the error current, and each print call then reports and clears it.
    std::move(error).restore();
    if (after == PrintedError::kept_as_last)
        PyErr_Print();
    else
        PyErr_PrintEx(0);
}

void panic_after_python_error(std::source_location where) {
    // Printed where it stands: wrapping it in a CallError first would allocate, and this is
    // often the path of a failed allocation.
    if (PyErr_Occurred()) PyErr_Print();
    fault("Python API call failed", where);
}

void panic_after_error(CallError error, std::source_location where) {
    print_error(std::move(error), PrintedError::kept_as_last);
    fault("Python API call failed", where);
}

Expected<PyRef> steal_or_fetch(PyObject* p) {
    if (p == nullptr) return fetch_python_error();
    return PyRef::steal(p);
}

PyRef steal_or_panic(PyObject* p, std::source_location where) {
    if (p == nullptr) panic_after_python_error(where);
    return PyRef::steal(p);
}

}  // namespace kelvarin
