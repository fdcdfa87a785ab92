// Owning handle for one Python reference. Construction says whether the reference is
// stolen or borrowed; a raw PyObject* elsewhere is always a borrowed parameter.
//
// A handle is only taken or dropped under the lock mark of trampoline_core (GilScope), never
// inside without_gil: builds with assertions check it at every take and drop. A drop goes
// through release_python_reference, so it never runs Python code where it stands (a last
// reference waits for the call's end), and a handle that dies on a thread without the
// interpreter lock queues its decrement instead of touching the object.
#pragma once

#include <Python.h>

#include <utility>

#include "binding/assert.hpp"
#include "binding/gil.hpp"

namespace kelvarin {

class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* p) noexcept {
        KV_ASSERT(p == nullptr || gil_marked_held());
        return PyRef(p);
    }
    static PyRef borrow(PyObject* p) noexcept {
        KV_ASSERT(p == nullptr || gil_marked_held());
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(PyRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* get() const noexcept { return m_ptr; }
    // Hands the reference on (to the interpreter or to a stealing call).
    PyObject* release() noexcept { return std::exchange(m_ptr, nullptr); }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    void reset() noexcept {
        if (PyObject* p = std::exchange(m_ptr, nullptr)) {
            KV_ASSERT(gil_marked_held());
            release_python_reference(p);
        }
    }

private:
    explicit PyRef(PyObject* p) noexcept : m_ptr(p) {}
    PyObject* m_ptr = nullptr;
};

}  // namespace kelvarin
