// The one question the kernels ask of the processor, answered on first use (not at load
// time) and kept.
#pragma once

namespace kelvarin {

inline bool cpu_has_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}  // namespace kelvarin
