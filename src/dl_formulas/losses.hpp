// The four mean losses over (predictions, targets) pairs. They share one frame and
// differ in the per-pair term and in the sign of the result.
#pragma once

#include <cmath>
#include <cstddef>

#include "binding/fast_body.hpp"

namespace kelvarin {

// Probabilities are clamped into [LOG_CLAMP_MIN, LOG_CLAMP_MAX] before a logarithm, so a
// confident wrong prediction costs -ln(1e-15) instead of infinity.
inline constexpr double LOG_CLAMP_MIN = 1e-15;
inline constexpr double LOG_CLAMP_MAX = 0.999999999999999;
static_assert(LOG_CLAMP_MAX == 1.0 - 1e-15);

// NaN stays NaN; -0.0 becomes LOG_CLAMP_MIN.
inline double log_clamp(double p) {
    if (p < LOG_CLAMP_MIN) return LOG_CLAMP_MIN;
    if (p > LOG_CLAMP_MAX) return LOG_CLAMP_MAX;
    return p;
}

struct MseTerm {
    static double term(double p, double t) { return (p - t) * (p - t); }
};
struct MaeTerm {
    static double term(double p, double t) { return std::fabs(p - t); }
};
struct BceTerm {
    // The whole term is formed before it reaches the running sum.
    static double term(double p, double t) {
        const double q = log_clamp(p);
        return (std::log(1.0 - q) * (1.0 - t)) + (std::log(q) * t);
    }
};
struct CategoricalTerm {
    // Adding the negated product is the same operation as subtracting it.
    static double term(double p, double t) { return -(std::log(log_clamp(p)) * t); }
};

KV_DECLARE_FAST_BODY(kMseLossSpec, mse_loss_body);
KV_DECLARE_FAST_BODY(kCategoricalCrossEntropySpec, categorical_cross_entropy_body);
KV_DECLARE_FAST_BODY(kMaeLossSpec, mae_loss_body);
KV_DECLARE_FAST_BODY(kBceLossSpec, bce_loss_body);

}  // namespace kelvarin
