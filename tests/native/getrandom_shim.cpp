// A getrandom that fails every call while KV_TEST_GETRANDOM is "fail" (read at each call),
// and asks the kernel otherwise. Loaded with LD_PRELOAD by tests/tensor/test_random_tensor.py
// to meet the module's entropy failures; built by the test_drivers target.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    const char* mode = std::getenv("KV_TEST_GETRANDOM");
    if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}
