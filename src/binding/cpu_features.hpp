// The questions the kernels ask of the processor, each answered on first use (not at load
// time) and kept.
#pragma once

namespace kelvarin {

inline bool cpu_has_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// The AVX-512 foundation with popcnt: what the integer sort's widest kernels use.
inline bool cpu_has_avx512() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
    return available;
}

}  // namespace kelvarin
