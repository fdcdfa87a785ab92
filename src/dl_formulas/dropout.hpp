// Inverted dropout: each element is zeroed with probability p and every survivor is
// scaled by 1 / (1 - p), so nothing needs rescaling at inference time. Each element takes
// exactly one 64-bit output of the generator; with a seed that is one SeededRng read in
// index order on the calling thread, without one the WorkPool's pieces each draw from
// their own thread's PerThreadRng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/fast_body.hpp"
#include "binding/random.hpp"
#include "binding/unaligned.hpp"

namespace kelvarin {

// keep = 1 - p, scale = 1 / keep, u = uniform_unit of the element's own generator output.
// A dropped element is +0.0, whatever its value (NaN, -0.0).
inline double dropout_mask(double value, double u, double keep, double scale) {
    return keep > u ? value * scale : 0.0;
}

// out[i] = dropout_mask(in[i], the generator's next uniform_unit, ...) for i in [0, n); `in`
// may sit at any address.
template <class Rng>
inline void dropout_run(Rng& rng, F64Run in, double* out, std::size_t n, double keep, double scale) {
    std::size_t i = 0;
    for_each_uniform_unit(rng, n, [&](double u) {
        out[i] = dropout_mask(in[i], u, keep, scale);
        ++i;
    });
}

// out[i] = dropout_mask(in[i], ...) for i in [0, n); out and in do not overlap.
void dropout_seeded(F64Run in, double* out, std::size_t n, std::uint64_t seed, double keep, double scale);
void dropout_unseeded(F64Run in, double* out, std::size_t n, double keep, double scale);

KV_DECLARE_FAST_BODY(kDropoutSpec, dropout_body);

}  // namespace kelvarin
