// Gradient clipping by the global L2 norm, in place.
#pragma once

#include <cstddef>

#include "binding/fast_body.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// The square of one gradient, the term of the sum of squares. The sum adds each square to
// the running total in index order from -0.0 (sum_from_neg_zero, or the pool's sum).
inline double square(double g) { return g * g; }

// One multiplication per element, so every split scales to the same bits.
inline void scale_range(F64MutRun grads, double scale, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) grads.set(i, grads[i] * scale);
}

KV_DECLARE_FAST_BODY(kClipGradNormSpec, clip_grad_norm_body);

}  // namespace kelvarin
