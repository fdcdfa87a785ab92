#include "binding/trampoline.hpp"

#include <cstdlib>
#include <new>

#include "binding/fault.hpp"

namespace kelvarin {

PyObject* CallOutcome::into_python() && {
    if (m_v.index() == 0) return std::get<0>(m_v).release();
    std::get<1>(std::move(m_v)).restore();
    return nullptr;
}

namespace detail {

CallOutcome outcome_from_current_exception() {
    try {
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

void abort_cannot_unwind() noexcept {
    write_stderr("panic in a function that cannot unwind\n");
    std::abort();
}

}  // namespace detail

}  // namespace kelvarin
