// The questions the kernels ask of the processor. The answers are read from the table the
// compiler's runtime fills when the library loads: no lazily made static, whose guard a fork
// could copy half-taken into a child while another thread sets it.
#pragma once

namespace kelvarin {

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// The AVX-512 foundation with popcnt: what the integer sort's widest kernels use.
inline bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt"); }

}  // namespace kelvarin
