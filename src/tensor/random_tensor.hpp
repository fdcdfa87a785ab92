// Tensor.rand and Tensor.randn: new tensors of uniform [0, 1) or standard normal values.
//
// With a seed the values are the first n values of one SeededRng in row-major order, made
// on the calling thread, so they depend on the seed and n only (a larger tensor starts
// with a smaller one's values). Without a seed the range is always split over the
// WorkPool and each piece draws from the PerThreadRng of the thread running it.
#pragma once

#include "binding/fast_body.hpp"

namespace kelvarin {

// Class methods (self is the class or an instance; no hold is taken on it).
KV_DECLARE_FAST_BODY(kTensorRandSpec, tensor_rand_body);
KV_DECLARE_FAST_BODY(kTensorRandnSpec, tensor_randn_body);

}  // namespace kelvarin
