// The thirteen element-wise activations and derivatives on 1-D float64 arrays.
#pragma once

#include "binding/fast_body.hpp"

namespace kelvarin {

// Nine of these functions take only x; their bodies pass alpha as 0.0, which each of their kernels
// ignores.
KV_DECLARE_FAST_BODY(kReluSpec, relu_body);
KV_DECLARE_FAST_BODY(kReluDerivativeSpec, relu_derivative_body);
KV_DECLARE_FAST_BODY(kLeakyReluSpec, leaky_relu_body);
KV_DECLARE_FAST_BODY(kLeakyReluDerivativeSpec, leaky_relu_derivative_body);
KV_DECLARE_FAST_BODY(kEluSpec, elu_body);
KV_DECLARE_FAST_BODY(kEluDerivativeSpec, elu_derivative_body);
KV_DECLARE_FAST_BODY(kGeluSpec, gelu_body);
KV_DECLARE_FAST_BODY(kSiluSpec, silu_body);
KV_DECLARE_FAST_BODY(kSiluDerivativeSpec, silu_derivative_body);
KV_DECLARE_FAST_BODY(kSigmoidSpec, sigmoid_body);
KV_DECLARE_FAST_BODY(kSigmoidDerivativeSpec, sigmoid_derivative_body);
KV_DECLARE_FAST_BODY(kTanhSpec, tanh_body);
KV_DECLARE_FAST_BODY(kTanhDerivativeSpec, tanh_derivative_body);

}  // namespace kelvarin
