#include "binding/fault.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "binding/assert.hpp"
#include "binding/stderr_stream.hpp"

namespace kelvarin {
namespace {

// A fork never waits for a report: its writer may be waiting on a full pipe that only a
// thread needing the interpreter lock (held by the forking thread) would drain. The child,
// which has only the forking thread, starts with a fresh report lock instead; a report that
// another thread was writing at the fork may be cut short in the child's copy of the stream.
extern "C" void fault_after_fork_in_child() noexcept { reset_stderr_reports_in_child(); }
bool g_fork_handler_registered = false;

// The reports of this thread's faults are kept here instead of written, while it runs
// pieces of a pooled call (see HeldFaultReports).
thread_local std::string* t_held_reports = nullptr;

enum class BacktraceMode { unread, off, short_form, full };

// KELVARIN_BACKTRACE: unset or "0" off, "full" full, anything else short. Read at the
// first report; reports at the same moment read it alike. No lock: a report held by a
// pooled piece must not wait for a writer waiting on standard error.
std::atomic<BacktraceMode> g_backtrace_mode{BacktraceMode::unread};

BacktraceMode backtrace_mode() {
    BacktraceMode mode = g_backtrace_mode.load(std::memory_order_relaxed);
    if (mode != BacktraceMode::unread) return mode;
    const char* v = std::getenv("KELVARIN_BACKTRACE");
    if (v == nullptr || v[0] == '\0' || std::string_view(v) == "0") mode = BacktraceMode::off;
    else if (std::string_view(v) == "full") mode = BacktraceMode::full;
    else mode = BacktraceMode::short_form;
    g_backtrace_mode.store(mode, std::memory_order_relaxed);
    return mode;
}

std::atomic<bool> g_first_fault_seen{false};
std::atomic<std::uint64_t> g_thread_id_fallback{1};

std::uint64_t os_thread_id() {
    auto id = static_cast<std::int64_t>(::syscall(SYS_gettid));
    if (id > 0) return static_cast<std::uint64_t>(id);
    thread_local std::uint64_t fallback = g_thread_id_fallback.fetch_add(1);
    return fallback;
}

// Appends the frames, one a line: named, or by address alone when there is no memory to
// name them.
void append_frames(std::string& text, void* const* frames, int depth) {
    if (depth <= 0) return;
    if (char** symbols = ::backtrace_symbols(frames, depth)) {
        for (int i = 0; i < depth; ++i) (text += symbols[i]) += '\n';
        std::free(symbols);
        return;
    }
    char line[32];
    for (int i = 0; i < depth; ++i) {
        const int length = std::snprintf(line, sizeof line, "[%p]\n", frames[i]);
        if (length > 0) text.append(line, static_cast<std::size_t>(length));
    }
}

// The message, then the frames, in one turn on the stream (backtrace_symbols_fd would give
// up at the first interrupted write, and knows no bound).
void write_report(std::string_view text, void* const* frames, int depth) {
    StderrReport stream;
    if (!stream.write(text)) return;
    std::string named;
    try {
        append_frames(named, frames, depth);
    } catch (const std::bad_alloc&) {
        // No memory for the frames: the message alone.
    }
    stream.write(named);
}

void report(const std::string& message, const std::source_location& where) {
    std::string text = "\nthread '<unnamed>' (" + std::to_string(os_thread_id()) + ") panicked at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + message + "\n";
    const BacktraceMode mode = backtrace_mode();
    if (mode == BacktraceMode::off && !g_first_fault_seen.exchange(true))
        text += "note: set the environment variable KELVARIN_BACKTRACE=1 to display a backtrace\n";
    void* frames[64];
    const int depth = mode == BacktraceMode::off ? 0 : ::backtrace(frames, mode == BacktraceMode::full ? 64 : 16);
    if (t_held_reports != nullptr) {
        append_frames(text, frames, depth);
        *t_held_reports += text;
        return;
    }
    write_report(text, frames, depth);
}

}  // namespace

void assertion_failed(const char* condition, std::source_location where) noexcept {
    const std::string text = std::string("\nassertion failed at ") + where.file_name() + ":" +
                             std::to_string(where.line()) + ":" + std::to_string(where.column()) + " (" +
                             where.function_name() + "):\n" + condition + "\n";
    void* frames[64];
    write_report(text, frames, ::backtrace(frames, 64));
    std::abort();
}

void register_fault_fork_handler() {
    if (g_fork_handler_registered) return;
    if (pthread_atfork(nullptr, nullptr, &fault_after_fork_in_child) != 0) return;
    g_fork_handler_registered = true;
}

HeldFaultReports::HeldFaultReports(std::string& into) noexcept : m_previous(t_held_reports) {
    t_held_reports = &into;
}

HeldFaultReports::~HeldFaultReports() { t_held_reports = m_previous; }

void write_stderr(std::string_view text) {
    StderrReport stream;
    stream.write(text);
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
