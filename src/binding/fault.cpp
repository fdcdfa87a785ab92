#include "binding/fault.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "binding/assert.hpp"

namespace kelvarin {
namespace {

// Reports of concurrent faults must not interleave. A namespace-scope mutex is constant
// initialised, so there is no first-use guard that a fork could copy half-taken.
std::mutex g_report_mutex;

// Held across fork(): a child never starts with the mutex of a report that a thread it does
// not have was writing.
extern "C" void fault_before_fork() noexcept { g_report_mutex.lock(); }
extern "C" void fault_after_fork() noexcept { g_report_mutex.unlock(); }
bool g_fork_handler_registered = false;

enum class BacktraceMode { unread, off, short_form, full };

// KELVARIN_BACKTRACE: unset or "0" off, "full" full, anything else short. Read once, at the
// first report, under the report mutex.
BacktraceMode g_backtrace_mode = BacktraceMode::unread;

BacktraceMode backtrace_mode_locked() {
    if (g_backtrace_mode == BacktraceMode::unread) {
        const char* v = std::getenv("KELVARIN_BACKTRACE");
        if (v == nullptr || v[0] == '\0' || std::string_view(v) == "0") g_backtrace_mode = BacktraceMode::off;
        else if (std::string_view(v) == "full") g_backtrace_mode = BacktraceMode::full;
        else g_backtrace_mode = BacktraceMode::short_form;
    }
    return g_backtrace_mode;
}

std::atomic<bool> g_first_fault_seen{false};
std::atomic<std::uint64_t> g_thread_id_fallback{1};

std::uint64_t os_thread_id() {
    auto id = static_cast<std::int64_t>(::syscall(SYS_gettid));
    if (id > 0) return static_cast<std::uint64_t>(id);
    thread_local std::uint64_t fallback = g_thread_id_fallback.fetch_add(1);
    return fallback;
}

void write_all(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void report(const std::string& message, const std::source_location& where) {
    std::string text = "\nthread '<unnamed>' (" + std::to_string(os_thread_id()) + ") panicked at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + message + "\n";
    std::lock_guard<std::mutex> lock(g_report_mutex);
    const BacktraceMode mode = backtrace_mode_locked();
    if (mode == BacktraceMode::off) {
        if (!g_first_fault_seen.exchange(true))
            text += "note: set the environment variable KELVARIN_BACKTRACE=1 to display a backtrace\n";
        write_all(text);
        return;
    }
    write_all(text);
    void* frames[64];
    int depth = ::backtrace(frames, mode == BacktraceMode::full ? 64 : 16);
    ::backtrace_symbols_fd(frames, depth, 2);
}

}  // namespace

void assertion_failed(const char* condition, std::source_location where) noexcept {
    const std::string text = std::string("\nassertion failed at ") + where.file_name() + ":" +
                             std::to_string(where.line()) + ":" + std::to_string(where.column()) + " (" +
                             where.function_name() + "):\n" + condition + "\n";
    {
        std::lock_guard<std::mutex> lock(g_report_mutex);
        write_all(text);
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
    }
    std::abort();
}

void register_fault_fork_handler() {
    if (g_fork_handler_registered) return;
    if (pthread_atfork(&fault_before_fork, &fault_after_fork, &fault_after_fork) != 0) return;
    g_fork_handler_registered = true;
}

void write_stderr(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    write_all(text);
}

void fault(std::string message, std::source_location where) {
    report(message, where);
    throw Fault(std::move(message));
}

void resume_fault(std::string message) { throw Fault(std::move(message)); }

void fault_index_out_of_bounds(std::size_t len, std::size_t index, std::source_location where) {
    fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
              std::to_string(index),
          where);
}

void fault_capacity_overflow(std::source_location where) { fault("capacity overflow", where); }

void fault_missing_value(std::source_location where) {
    fault("a required value is missing", where);
}

void fault_failed_result(std::string_view error_name, std::source_location where) {
    fault("an operation that must succeed failed: " + std::string(error_name), where);
}

}  // namespace kelvarin
