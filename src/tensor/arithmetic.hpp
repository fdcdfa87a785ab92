// Element-wise methods of Tensor that make a new tensor: add, sub, mul_elementwise,
// mul_scalar and relu_derivative. Self (and other) are held shared; the arithmetic runs
// with the lock released, on the WorkPool from PARALLEL_THRESHOLD elements.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

extern const ArgumentSpec kTensorAddSpec;
CallOutcome tensor_add_body(const FastCallArgs& call);
extern const ArgumentSpec kTensorSubSpec;
CallOutcome tensor_sub_body(const FastCallArgs& call);
extern const ArgumentSpec kTensorMulElementwiseSpec;
CallOutcome tensor_mul_elementwise_body(const FastCallArgs& call);
extern const ArgumentSpec kTensorMulScalarSpec;
CallOutcome tensor_mul_scalar_body(const FastCallArgs& call);
CallOutcome tensor_relu_derivative_body(PyObject* self);

}  // namespace kelvarin
