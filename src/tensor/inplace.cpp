#include "tensor/inplace.hpp"

#include <cstring>
#include <string>

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/work_pool.hpp"
#include "tensor/elementwise_kernels.hpp"
#include "tensor/tensor_type.hpp"

namespace kelvarin {
namespace {

using namespace tensor_kernels;

constexpr Parameter kBiasParams[] = {{"bias"}};

void relu_clamp(double* x, std::size_t n) {
    run_from_threshold(n, [x](std::size_t begin, std::size_t end) { relu_clamp_run(x, begin, end); });
}

// The rows of a rank >= 2 buffer gain the bias per channel: element (i, j, rest...) becomes
// bias[j] + itself, on both paths. The pool splits whole rows, so each piece applies the
// very same loop to its rows.
void add_bias_rows(double* x, std::size_t n, std::size_t rows, std::size_t cols, std::size_t inner, F64Run bias) {
    run_from_threshold(n, rows, [&](std::size_t begin, std::size_t end) {
        add_bias_row_run(x, bias, cols, inner, begin, end);
    });
}

}  // namespace

constexpr ArgumentSpec kTensorAddBiasInplaceSpec{"add_bias_inplace", kBiasParams, "Tensor"};

CallOutcome tensor_relu_inplace_body(PyObject* self_object) {
    KV_TRY(self, borrow_tensor_exclusive(self_object));
    detach(*self);
    double* x = self->data.data_for_write();
    const std::size_t n = self->data.size();
    without_gil([&] { relu_clamp(x, n); });
    return none_result();
}

CallOutcome tensor_add_bias_inplace_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kTensorAddBiasInplaceSpec, call));
    // Held before the bias is looked at: a busy tensor is "Already borrowed" whatever the bias.
    KV_TRY(self, borrow_tensor_exclusive(call.self));
    KV_TRY(bias, args.convert(0, extract_f64_view_n));
    const TensorShape& shape = self->shape;
    const std::size_t rows = static_cast<std::size_t>(shape[checked_index(0, shape.size())]);
    const std::size_t cols = static_cast<std::size_t>(shape[checked_index(1, shape.size())]);
    if (!is_contiguous_array(bias.object())) return CallError::value_error("Bias array must be contiguous.");
    const std::size_t m = bias.size();
    if (m != cols)
        return CallError::value_error("Bias length must match the second dimension of the tensor: " +
                                      std::to_string(m) + " vs " + std::to_string(cols) + ".");
    // Everything after the second size; the buffer holds rows * cols * inner elements.
    std::size_t inner = 1;
    for (std::size_t d = 2; d < shape.size(); ++d) inner *= static_cast<std::size_t>(shape[d]);
    detach(*self);
    double* x = self->data.data_for_write();
    const std::size_t n = self->data.size();
    const F64Run bias_run = bias.run();
    if (n != 0) {
        without_gil([&] { add_bias_rows(x, n, rows, cols, inner, bias_run); });
    }
    return none_result();
}

}  // namespace kelvarin
