// The thirteen element-wise activations and derivatives on 1-D float64 arrays.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

CallOutcome relu_body(const FastCallArgs& call);
CallOutcome relu_derivative_body(const FastCallArgs& call);
CallOutcome leaky_relu_body(const FastCallArgs& call);
CallOutcome leaky_relu_derivative_body(const FastCallArgs& call);
CallOutcome elu_body(const FastCallArgs& call);
CallOutcome elu_derivative_body(const FastCallArgs& call);
CallOutcome gelu_body(const FastCallArgs& call);
CallOutcome silu_body(const FastCallArgs& call);
CallOutcome silu_derivative_body(const FastCallArgs& call);
CallOutcome sigmoid_body(const FastCallArgs& call);
CallOutcome sigmoid_derivative_body(const FastCallArgs& call);
CallOutcome tanh_body(const FastCallArgs& call);
CallOutcome tanh_derivative_body(const FastCallArgs& call);

}  // namespace kelvarin
