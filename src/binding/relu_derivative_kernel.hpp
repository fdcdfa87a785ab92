// The rectifier's derivative, shared by the module function relu_derivative and the tensor
// method of the same name, so both give the same bits on either path.
#pragma once

#include <cstddef>
#include <span>

#include "binding/work_pool.hpp"

namespace kelvarin {

// 1.0 where x > 0, else +0.0: the ordered comparison sends NaN and -0.0 to +0.0.
inline double relu_derivative_kernel(double x) noexcept { return x > 0.0 ? 1.0 : 0.0; }

// out[i] = relu_derivative_kernel(src[i]) over a flat run of n elements; on the WorkPool
// from PARALLEL_THRESHOLD elements on. Call inside without_gil.
inline void relu_derivative_into(const double* src, double* out, std::size_t n) {
    run_from_threshold(n, [src, out](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = relu_derivative_kernel(src[i]);
    });
}

}  // namespace kelvarin
