// What this runtime gives a catch-all handler, which the guards rely on: a thread ended by
// pthread_exit (as the interpreter ends daemon threads at exit) is seen there as a foreign
// exception, rethrowing it lets the thread end with every frame cleaned up, and a C++
// exception is never taken for a foreign one. Prints "ok" or names what failed.
#include <pthread.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "binding/foreign_exception.hpp"

namespace {

struct Seen {
    bool foreign_in_handler = false;
    bool nested_handler_foreign = false;
    bool cleanup_ran = false;
    bool returned_normally = false;
};

struct Cleanup {
    Seen* seen;
    ~Cleanup() { seen->cleanup_ran = true; }
};

// The guard's shape: a catch-all that rethrows what is not ours.
void guarded(Seen* seen) {
    Cleanup cleanup{seen};
    try {
        try {
            pthread_exit(nullptr);
        } catch (...) {
            seen->nested_handler_foreign = kelvarin::handling_foreign_exception();
            if (kelvarin::handling_foreign_exception()) throw;
        }
    } catch (...) {
        seen->foreign_in_handler = kelvarin::handling_foreign_exception();
        if (kelvarin::handling_foreign_exception()) throw;
    }
    seen->returned_normally = true;
}

extern "C" void* thread_main(void* opaque) {
    guarded(static_cast<Seen*>(opaque));
    return opaque;
}

template <class Throw>
bool cpp_exception_is_ours(Throw&& raise) {
    try {
        raise();
    } catch (...) {
        return !kelvarin::handling_foreign_exception();
    }
    return false;
}

}  // namespace

int main() {
    int failures = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("failed: %s\n", what);
            ++failures;
        }
    };

    Seen seen;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &thread_main, &seen) != 0) {
        std::printf("failed: pthread_create\n");
        return 1;
    }
    void* result = &seen;
    pthread_join(thread, &result);
    expect(result == PTHREAD_CANCELED || result == nullptr, "the thread ended through pthread_exit");
    expect(seen.nested_handler_foreign, "a forced unwind is foreign in the inner handler");
    expect(seen.foreign_in_handler, "a rethrown forced unwind is foreign in the outer handler");
    expect(seen.cleanup_ran, "the frames under the handlers were cleaned up");
    expect(!seen.returned_normally, "the forced unwind was not swallowed");

    expect(cpp_exception_is_ours([] { throw 7; }), "a thrown int is a C++ exception");
    expect(cpp_exception_is_ours([] { throw std::bad_alloc(); }), "bad_alloc is a C++ exception");
    expect(cpp_exception_is_ours([] { throw std::runtime_error("x"); }), "runtime_error is a C++ exception");

    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
