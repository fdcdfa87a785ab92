// Inverted dropout: each element is zeroed with probability p and every survivor is
// scaled by 1 / (1 - p), so nothing needs rescaling at inference time. Each element takes
// exactly one 64-bit output of the generator; with a seed that is one SeededRng read in
// index order on the calling thread, without one the WorkPool's pieces each draw from
// their own thread's PerThreadRng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/random.hpp"

namespace kelvarin {

struct FastCallArgs;
class CallOutcome;

// keep = 1 - p, scale = 1 / keep. A dropped element is +0.0, whatever its value (NaN, -0.0).
template <class Rng>
inline double dropout_mask(double value, Rng& rng, double keep, double scale) {
    const double u = uniform_unit(rng);
    return keep > u ? value * scale : 0.0;
}

// out[i] = dropout_mask(in[i], ...) for i in [0, n); out and in do not overlap.
void dropout_seeded(const double* in, double* out, std::size_t n, std::uint64_t seed, double keep, double scale);
void dropout_unseeded(const double* in, double* out, std::size_t n, double keep, double scale);

CallOutcome dropout_body(const FastCallArgs& call);

}  // namespace kelvarin
