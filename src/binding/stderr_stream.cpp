#include "binding/stderr_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <type_traits>

namespace kelvarin {
namespace {

using Clock = std::chrono::steady_clock;

// How long reports wait in all for a full stream.
constexpr auto kBound = std::chrono::milliseconds(2000);

// While a report waits, a full stream is tried again this often: a pipe's last page and a
// terminal take small writes long before poll(2) calls them writable.
constexpr int kRetryMilliseconds = 20;

// Reports of concurrent faults must not interleave. Constant initialised, so there is no
// first-use guard that a fork could copy half-taken.
constinit std::timed_mutex g_report_lock;
static_assert(std::is_trivially_destructible_v<std::timed_mutex>,
              "a forked child puts a fresh lock in the same storage");

// The wait that reports share, guarded by g_report_lock. The first report that finds the
// stream full starts it; later reports that find the stream full wait only until its end, so
// that a run of reports (threads taking turns at the interpreter lock, each holding it while
// it reports) stalls the interpreter no longer than one bound. It ends when a report finds
// room for all of itself at once, or, if its last report went out whole, a bound after its end.
Clock::time_point g_wait_end{};  // Clock::time_point{}: none
bool g_wait_cut = false;         // its last report was cut short

// The report lock's holder on this thread, for a fork taken on it inside a report.
thread_local bool t_holds_report_lock = false;

// The description of its own that the report in progress opened (-1: none), so that a forked
// child can close its copy.
std::atomic<int> g_own_fd{-1};

// A file description of our own for standard error, non-blocking, so that the shared one
// keeps its flags: other processes write through it too. Not for a pty's master, where an
// open makes a new terminal.
int open_own_description(const struct stat& shared) {
    unsigned int pty_number = 0;
    if (::ioctl(2, TIOCGPTN, &pty_number) == 0) return -1;
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    g_own_fd.store(fd, std::memory_order_relaxed);
    struct stat own{};
    if (::fstat(fd, &own) == 0 && own.st_dev == shared.st_dev && own.st_ino == shared.st_ino &&
        own.st_rdev == shared.st_rdev)
        return fd;
    g_own_fd.store(-1, std::memory_order_relaxed);
    ::close(fd);
    return -1;
}

}  // namespace

StderrReport::StderrReport() noexcept : m_own_end(Clock::now() + kBound) {
    m_locked = g_report_lock.try_lock_until(m_own_end);
    m_given_up = !m_locked;
    if (m_locked) t_holds_report_lock = true;
}

StderrReport::~StderrReport() {
    if (m_own_fd >= 0) {
        g_own_fd.store(-1, std::memory_order_relaxed);
        ::close(m_own_fd);
    }
    if (!m_locked) return;
    if (m_bound_passed) {
        g_wait_cut = true;
    } else if (!m_given_up) {
        if (!m_waited) g_wait_end = Clock::time_point{};
        g_wait_cut = false;
    }
    t_holds_report_lock = false;
    g_report_lock.unlock();
}

// How to write without blocking depends on what standard error is.
bool StderrReport::open_sink() noexcept {
    struct stat st{};
    if (::fstat(2, &st) != 0) return false;
    const int flags = ::fcntl(2, F_GETFL);
    if (flags < 0) return false;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (flags & O_NONBLOCK) != 0) {
        m_sink = Sink::plain;  // a file does not block for long; a non-blocking stream never
    } else if (S_ISSOCK(st.st_mode)) {
        m_sink = Sink::socket;
    } else if (S_ISCHR(st.st_mode) && ::isatty(2)) {
        // RWF_NOWAIT is refused by terminals, and a blocking terminal that poll(2) calls
        // writable can still block a write of more than its room.
        m_own_fd = open_own_description(st);
        m_sink = m_own_fd >= 0 ? Sink::own : Sink::polled;
    } else {
        // Pipes take RWF_NOWAIT; anything else that does not is polled (see fall_back).
        m_sink = Sink::no_wait;
    }
    return true;
}

// Bytes written, or -1 with errno set; EAGAIN when the stream has no room for the piece.
long StderrReport::try_write(const char* p, std::size_t n) noexcept {
    switch (m_sink) {
    case Sink::plain:
        return ::write(2, p, n);
    case Sink::no_wait: {
        iovec piece{const_cast<char*>(p), n};
        return ::pwritev2(2, &piece, 1, -1, RWF_NOWAIT);
    }
    case Sink::socket:
        return ::send(2, p, n, MSG_DONTWAIT);
    case Sink::own:
        return ::write(m_own_fd, p, n);
    case Sink::polled: {
        // The last resort: a blocking descriptor we cannot write to otherwise. Once poll(2)
        // calls a pipe writable it takes PIPE_BUF bytes without blocking.
        pollfd ready{2, POLLOUT, 0};
        const int r = ::poll(&ready, 1, 0);
        if (r < 0) return -1;
        if (r == 0) {
            errno = EAGAIN;
            return -1;
        }
        if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            errno = EPIPE;
            return -1;
        }
        return ::write(2, p, std::min<std::size_t>(n, PIPE_BUF));
    }
    case Sink::unopened:
        break;
    }
    errno = EBADF;
    return -1;
}

// A way of writing that this kernel or this file does not offer: the next one that does.
bool StderrReport::fall_back(int error) noexcept {
    if (m_sink == Sink::no_wait && (error == EOPNOTSUPP || error == EINVAL || error == ENOSYS)) {
        struct stat st{};
        if (::fstat(2, &st) == 0 && S_ISFIFO(st.st_mode)) m_own_fd = open_own_description(st);
        m_sink = m_own_fd >= 0 ? Sink::own : Sink::polled;
        return true;
    }
    if (m_sink == Sink::socket && error == ENOTSOCK) {
        m_sink = Sink::polled;
        return true;
    }
    return false;
}

int StderrReport::wait_fd() const noexcept { return m_sink == Sink::own ? m_own_fd : 2; }

// Waits a little for room, within the shared wait (joined or started at this report's first
// wait). False when the wait is over or the stream went bad.
bool StderrReport::wait_for_room() noexcept {
    const auto now = Clock::now();
    if (!m_waited) {
        m_waited = true;
        if (g_wait_end == Clock::time_point{} || (!g_wait_cut && now >= g_wait_end + kBound))
            g_wait_end = now + kBound;
        m_wait_end = std::min(m_own_end, g_wait_end);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_wait_end - now).count();
    if (left <= 0) {
        m_bound_passed = true;
        return false;
    }
    pollfd ready{wait_fd(), POLLOUT, 0};
    const int r = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, kRetryMilliseconds)));
    if (r < 0) return errno == EINTR;
    return r == 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

bool StderrReport::write(std::string_view text) noexcept {
    if (m_given_up) return false;
    if (m_sink == Sink::unopened && !open_sink()) {
        m_given_up = true;
        return false;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    // A pipe whose last page has room takes a piece that fits there, and only that: the
    // piece is halved until one fits before the report waits.
    std::size_t piece = left;
    while (left > 0) {
        const long n = try_write(p, std::min(left, piece));
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        const int error = n == 0 ? EAGAIN : errno;
        if (error == EINTR) continue;  // CPython installs its handlers without SA_RESTART
        if (error == EAGAIN || error == EWOULDBLOCK) {
            piece = std::min(piece, left);
            if (piece > 1) {
                piece /= 2;
                continue;
            }
            if (!wait_for_room()) break;
            piece = left;
            continue;
        }
        if (fall_back(error)) continue;
        break;  // closed, or an error no wait mends
    }
    if (left > 0) m_given_up = true;
    return left == 0;
}

void reset_stderr_reports_in_child() noexcept {
    // A fork taken inside a report, on the reporting thread, goes on with that report.
    if (t_holds_report_lock) return;
    ::new (static_cast<void*>(&g_report_lock)) std::timed_mutex;
    g_wait_end = Clock::time_point{};
    g_wait_cut = false;
    const int fd = g_own_fd.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
}

}  // namespace kelvarin
