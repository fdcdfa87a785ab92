// Internal faults: conditions that no argument check catches (an index out of range, a
// division by zero, a missing value). Each is thrown as a `Fault` by one of the helpers
// below, which first writes the diagnostic to the process's standard error at the raise
// site (a pooled piece's once its call is done); `trampoline_core` turns it into
// `PanicException`. Works on any thread, pool workers included (the pool carries the
// exception back to the waiting caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace kelvarin {

class Fault : public std::exception {
public:
    explicit Fault(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// Writes the diagnostic, then throws.
[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

// Throws without a new diagnostic: a fault that travelled through Python and came back.
[[noreturn]] void resume_fault(std::string message);

[[noreturn]] void fault_index_out_of_bounds(std::size_t len, std::size_t index,
                                            std::source_location where = std::source_location::current());
[[noreturn]] void fault_capacity_overflow(std::source_location where = std::source_location::current());
// A value that must be present is absent.
[[noreturn]] void fault_missing_value(std::source_location where = std::source_location::current());
// An operation that must succeed failed; the message ends with ": " and the error's name.
[[noreturn]] void fault_failed_result(std::string_view error_name,
                                      std::source_location where = std::source_location::current());

// Bounds-checked index for indices that come from outside.
inline std::size_t checked_index(std::size_t index, std::size_t len,
                                 std::source_location where = std::source_location::current()) {
    if (index >= len) fault_index_out_of_bounds(len, index, where);
    return index;
}

// Gives a forked child a fresh report lock. Called once, with the interpreter lock held,
// at module initialisation.
void register_fault_fork_handler();

// While one lives on a thread, that thread's fault reports are appended to `into` instead of
// written. The pool's pieces run inside its fork gate, which a fork waits on, so a report
// waiting on a full standard error must not be written there: the pool writes them once the
// call is out of the gate.
class HeldFaultReports {
public:
    explicit HeldFaultReports(std::string& into) noexcept;
    ~HeldFaultReports();
    HeldFaultReports(const HeldFaultReports&) = delete;
    HeldFaultReports& operator=(const HeldFaultReports&) = delete;

private:
    std::string* m_previous;
};

// Writes raw text to the process's standard error in one piece (no interleaving).
void write_stderr(std::string_view text);

}  // namespace kelvarin
