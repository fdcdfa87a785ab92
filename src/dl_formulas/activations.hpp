// The thirteen element-wise activations and derivatives on 1-D float64 arrays.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

extern const ArgumentSpec kReluSpec;
CallOutcome relu_body(const FastCallArgs& call);
extern const ArgumentSpec kReluDerivativeSpec;
CallOutcome relu_derivative_body(const FastCallArgs& call);
extern const ArgumentSpec kLeakyReluSpec;
CallOutcome leaky_relu_body(const FastCallArgs& call);
extern const ArgumentSpec kLeakyReluDerivativeSpec;
CallOutcome leaky_relu_derivative_body(const FastCallArgs& call);
extern const ArgumentSpec kEluSpec;
CallOutcome elu_body(const FastCallArgs& call);
extern const ArgumentSpec kEluDerivativeSpec;
CallOutcome elu_derivative_body(const FastCallArgs& call);
extern const ArgumentSpec kGeluSpec;
CallOutcome gelu_body(const FastCallArgs& call);
extern const ArgumentSpec kSiluSpec;
CallOutcome silu_body(const FastCallArgs& call);
extern const ArgumentSpec kSiluDerivativeSpec;
CallOutcome silu_derivative_body(const FastCallArgs& call);
extern const ArgumentSpec kSigmoidSpec;
CallOutcome sigmoid_body(const FastCallArgs& call);
extern const ArgumentSpec kSigmoidDerivativeSpec;
CallOutcome sigmoid_derivative_body(const FastCallArgs& call);
extern const ArgumentSpec kTanhSpec;
CallOutcome tanh_body(const FastCallArgs& call);
extern const ArgumentSpec kTanhDerivativeSpec;
CallOutcome tanh_derivative_body(const FastCallArgs& call);

}  // namespace kelvarin
