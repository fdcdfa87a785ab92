// Row-wise stable softmax. `softmax_row` is the one row kernel, shared with the fused
// softmax cross-entropy, so both compute a row's probabilities with the same bits (on one
// processor model: std::exp is the C library's, chosen by processor).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "binding/fast_body.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// Writes the softmax of in[0..n) (at any alignment) into out[0..n); the two rows never
// overlap.
// 1. m = the largest non-NaN value (-inf when there is none): subtracting it keeps exp
//    from overflowing. Any scan order gives the same m (the zeros compare equal).
// 2. out[j] = exp(in[j] - m), summed strictly left to right from +0.0.
// 3. out[j] /= sum: a division per element, not a multiplication by a reciprocal.
inline void softmax_row(F64Run in, double* __restrict__ out, std::size_t n) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        const double x = in[j];
        m = x > m ? x : m;
    }
    double s = +0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double e = std::exp(in[j] - m);
        out[j] = e;
        s = s + e;
    }
    for (std::size_t j = 0; j < n; ++j) out[j] = out[j] / s;
}

KV_DECLARE_FAST_BODY(kSoftmaxSpec, softmax_body);

}  // namespace kelvarin
