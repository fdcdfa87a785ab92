// Reports on the process's standard error (fd 2), one at a time, without ever blocking in a
// write. A report takes at once whatever room the stream has and waits for more only within
// one bound that all reports share: the reporting thread may hold the interpreter lock, and
// the stream's reader may be a Python thread of this process that needs it.
#pragma once

#include <chrono>
#include <string_view>

namespace kelvarin {

// One report's turn on the stream: the report lock and the stream's state for that report.
// Not for a thread inside the pool's fork gate (a report there is held; see fault.hpp).
class StderrReport {
public:
    // Waits for the report before it, no longer than the bound.
    StderrReport() noexcept;
    ~StderrReport();
    StderrReport(const StderrReport&) = delete;
    StderrReport& operator=(const StderrReport&) = delete;

    // Appends text to the report. False once the report was given up (no turn within the
    // bound, the bound passed on a full stream, or a stream that fails): the rest is dropped.
    bool write(std::string_view text) noexcept;

private:
    enum class Sink { unopened, plain, no_wait, socket, own, polled };

    bool open_sink() noexcept;
    long try_write(const char* p, std::size_t n) noexcept;
    bool fall_back(int error) noexcept;
    bool wait_for_room() noexcept;
    int wait_fd() const noexcept;

    std::chrono::steady_clock::time_point m_own_end;
    std::chrono::steady_clock::time_point m_wait_end{};
    Sink m_sink = Sink::unopened;
    int m_own_fd = -1;
    bool m_locked = false;
    bool m_waited = false;
    bool m_given_up = false;
    bool m_bound_passed = false;
};

// In a forked child (one thread): a fresh report lock and bound, and no descriptor of a
// report the fork cut short.
void reset_stderr_reports_in_child() noexcept;

}  // namespace kelvarin
