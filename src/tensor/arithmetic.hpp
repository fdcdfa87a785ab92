// Element-wise methods of Tensor that make a new tensor: add, sub, mul_elementwise,
// mul_scalar and relu_derivative. Self (and other) are held shared; the arithmetic runs
// with the lock released, on the WorkPool from PARALLEL_THRESHOLD elements.
#pragma once

#include "binding/fast_body.hpp"
#include "binding/trampoline.hpp"

namespace kelvarin {

KV_DECLARE_FAST_BODY(kTensorAddSpec, tensor_add_body);
KV_DECLARE_FAST_BODY(kTensorSubSpec, tensor_sub_body);
KV_DECLARE_FAST_BODY(kTensorMulElementwiseSpec, tensor_mul_elementwise_body);
KV_DECLARE_FAST_BODY(kTensorMulScalarSpec, tensor_mul_scalar_body);
CallOutcome tensor_relu_derivative_body(PyObject* self);

}  // namespace kelvarin
