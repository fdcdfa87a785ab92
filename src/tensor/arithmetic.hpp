// Element-wise methods of Tensor that make a new tensor: add, sub, mul_elementwise,
// mul_scalar and relu_derivative. Self (and other) are held shared; the arithmetic runs
// with the lock released, on the WorkPool from PARALLEL_THRESHOLD elements.
#pragma once

#include "binding/trampoline.hpp"

namespace kelvarin {

CallOutcome tensor_add_body(const FastCallArgs& call);
CallOutcome tensor_sub_body(const FastCallArgs& call);
CallOutcome tensor_mul_elementwise_body(const FastCallArgs& call);
CallOutcome tensor_mul_scalar_body(const FastCallArgs& call);
CallOutcome tensor_relu_derivative_body(PyObject* self);

}  // namespace kelvarin
