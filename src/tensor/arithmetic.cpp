/*
 * Implements the Tensor methods add, sub, mul_elementwise, mul_scalar and relu_derivative. Each
 * method holds self, and other where there is one, through shared borrows and checks shapes. It
 * computes a fresh value buffer with the interpreter lock released and wraps it via result_like in
 * a new tensor with self's shape and strides. binary_values and mul_scalar_values split their loop
 * with run_from_threshold, so small buffers stay on the calling thread. Every element depends only
 * on its own index, so the split never changes a value.
 */
#include "tensor/arithmetic.hpp"

#include <algorithm>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/work_pool.hpp"
#include "binding/relu_derivative_kernel.hpp"
#include "tensor/elementwise_kernels.hpp"
#include "tensor/tensor_type.hpp"

namespace kelvarin {
namespace {

using namespace tensor_kernels;

constexpr Parameter kOtherParams[] = {{"other"}};
constexpr Parameter kScalarParams[] = {{"scalar"}};

// add_values, sub_values, mul_elementwise_values (lock released).
template <double (*Op)(double, double)>
TensorValues binary_values(const SharedBuffer& a, const SharedBuffer& b) {
    // The min bounds the loop by the shorter buffer, so neither input is read past its end.
    const std::size_t m = std::min(a.size(), b.size());
    TensorValues out(m);
    const double* pa = a.data();
    const double* pb = b.data();
    double* po = out.data();
    // Each piece writes only out over [begin, end), so no two pieces touch the same element.
    run_from_threshold(m, [&](std::size_t begin, std::size_t end) { binary_run<Op>(pa, pb, po, begin, end); });
    return out;
}

TensorValues mul_scalar_values(const SharedBuffer& a, double factor) {
    TensorValues out(a.size());
    const double* pa = a.data();
    double* po = out.data();
    // Every element is the single multiply a[i] * factor, whichever path runs it.
    run_from_threshold(a.size(), [&](std::size_t begin, std::size_t end) { scale_run(pa, factor, po, begin, end); });
    return out;
}

// The module function relu_derivative's rule and its pool routine.
TensorValues relu_derivative_values(const SharedBuffer& a) {
    // Unlike the binary and scalar cases, splitting across the pool is left to
    // relu_derivative_into, which receives the full length.
    TensorValues out(a.size());
    relu_derivative_into(a.data(), out.data(), a.size());
    return out;
}

// A result of self's shape over its own new buffer.
CallOutcome result_like(const Tensor& self, TensorValues values) {
    // Self's strides are reused, which holds because values is indexed exactly like self's buffer.
    KV_TRY(result, new_tensor_instance(Tensor{self.shape, self.strides, SharedBuffer(std::move(values))}));
    return result;
}

template <double (*Op)(double, double)>
CallOutcome binary_method(const FastCallArgs& call, const ArgumentSpec& spec, const char* shape_message) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(self, borrow_tensor_shared(call.self));
    // `other` may be self: two shared holds on one instance.
    KV_TRY(other, TensorType::take_argument_shared(args, 0));
    // Shapes, not element counts: [2, 3] and [3, 2] are refused; strides follow shapes.
    if (self->shape != other->shape) return CallError::value_error(shape_message);
    // Both shared holds stay alive through the unlocked lambda, which reads their buffers
    // directly.
    TensorValues values = without_gil([&] { return binary_values<Op>(self->data, other->data); });
    return result_like(*self, std::move(values));
}

}  // namespace

constexpr ArgumentSpec kTensorAddSpec{"add", kOtherParams, "Tensor"};
constexpr ArgumentSpec kTensorSubSpec{"sub", kOtherParams, "Tensor"};
constexpr ArgumentSpec kTensorMulElementwiseSpec{"mul_elementwise", kOtherParams, "Tensor"};
constexpr ArgumentSpec kTensorMulScalarSpec{"mul_scalar", kScalarParams, "Tensor"};

CallOutcome tensor_add_body(const FastCallArgs& call) {
    return binary_method<add_element>(call, kTensorAddSpec, "Shapes must match for element-wise addition.");
}

CallOutcome tensor_sub_body(const FastCallArgs& call) {
    return binary_method<sub_element>(call, kTensorSubSpec, "Shapes must match for subtraction.");
}

CallOutcome tensor_mul_elementwise_body(const FastCallArgs& call) {
    return binary_method<mul_element>(call, kTensorMulElementwiseSpec,
                                      "Shapes must match for element-wise multiplication.");
}

CallOutcome tensor_mul_scalar_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kTensorMulScalarSpec, call));
    // Held before the conversion: a __float__ that calls an in-place method on this
    // tensor is refused instead of changing it under us.
    KV_TRY(self, borrow_tensor_shared(call.self));
    KV_TRY(factor, args.convert(0, extract_float64));
    TensorValues values = without_gil([&] { return mul_scalar_values(self->data, factor); });
    return result_like(*self, std::move(values));
}

// relu_derivative takes no arguments, so this body receives self directly instead of FastCallArgs.
CallOutcome tensor_relu_derivative_body(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_shared(self_object));
    TensorValues values = without_gil([&] { return relu_derivative_values(self->data); });
    return result_like(*self, std::move(values));
}

}  // namespace kelvarin
