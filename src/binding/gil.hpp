// The interpreter lock as seen by the module.
//
// gil_count is this thread's count of open GilScopes (0 outside any call and inside a
// GilRelease). References dropped while it is 0 are queued in pending_decrefs and
// released at the next GilScope entry or GilRelease exit, never while holding its mutex.
#pragma once

#include <Python.h>

namespace kelvarin {

void release_python_reference(PyObject* object) noexcept;
bool gil_marked_held() noexcept;

// Opened by trampoline_core and the initialisation export around every body.
class GilScope {
public:
    GilScope() noexcept;
    ~GilScope();
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;
};

// Releases the interpreter lock around native work. The lock is retaken when the scope
// ends, also when a fault unwinds out of it. Not noexcept on purpose: retaking the lock
// at interpreter exit ends a daemon thread by a forced unwind, which must pass through.
class GilRelease {
public:
    GilRelease();
    ~GilRelease() noexcept(false);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* m_state;
    long m_saved_count;
};

}  // namespace kelvarin
