// In-place optimiser steps over flat parameter vectors. Each element's update reads and
// writes only its own index, so a range may be cut anywhere (pool pieces) and the loops
// may be vectorised: every element still sees exactly the operation order written here.
#pragma once

#include <cmath>
#include <cstddef>

#include "binding/fast_body.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// The velocity is written before the parameter, and the parameter moves by the new
// velocity times lr (lr is not folded into the velocity). The runs may sit at any address.
inline void sgd_momentum_range(F64MutRun params, F64Run grads, F64MutRun velocity, double lr, double momentum,
                               std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const double v = (momentum * velocity[i]) + grads[i];
        velocity.set(i, v);
        params.set(i, params[i] - (v * lr));
    }
}

// Fixed once per call, before any element is touched; shared read-only by all pieces.
struct AdamConstants {
    double beta1;
    double beta2;
    double c1;  // bias correction 1 - beta1^t
    double c2;  // bias correction 1 - beta2^t
    double lr;
    double eps;
};

// t is exact as a double; pow is the C runtime's.
inline AdamConstants adam_constants(double lr, double beta1, double beta2, double eps, int t) {
    const double tf = static_cast<double>(t);
    return AdamConstants{beta1, beta2, 1.0 - std::pow(beta1, tf), 1.0 - std::pow(beta2, tf), lr, eps};
}

// Writes m, then v, then param; the step uses the new moments and grads[i] is read once.
inline void adam_range(F64MutRun params, F64Run grads, F64MutRun m, F64MutRun v, const AdamConstants& c,
                       std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const double g = grads[i];
        const double m2 = ((1.0 - c.beta1) * g) + (m[i] * c.beta1);
        m.set(i, m2);
        // ((1 - beta2) * g) * g, not (1 - beta2) * (g * g): the two differ in the last bit.
        const double v2 = (((1.0 - c.beta2) * g) * g) + (v[i] * c.beta2);
        v.set(i, v2);
        // eps is added outside the square root.
        const double step = ((m2 / c.c1) * c.lr) / (std::sqrt(v2 / c.c2) + c.eps);
        params.set(i, params[i] - step);
    }
}

KV_DECLARE_FAST_BODY(kSgdMomentumStepSpec, sgd_momentum_step_body);
KV_DECLARE_FAST_BODY(kAdamStepSpec, adam_step_body);

}  // namespace kelvarin
