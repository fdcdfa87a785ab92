#include "tensor/matmul.hpp"

#include <array>
#include <string>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "tensor/general_matrix_multiply.hpp"
#include "tensor/tensor_type.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kMatmulParams[] = {{"other"}, {"transpose_a", "False"}, {"transpose_b", "False"}};

// op(X) of a rank-2 record: (rows, cols) and the element strides handed to the multiply.
struct Operand {
    std::uint64_t rows;
    std::uint64_t cols;
    MatrixOperand matrix;
};

Operand operand_of(const Tensor& t, bool transposed) {
    const std::uint64_t row_stride = t.strides[0];
    if (transposed) return {t.shape[1], t.shape[0], MatrixOperand{t.data.data(), 1, row_stride}};
    return {t.shape[0], t.shape[1], MatrixOperand{t.data.data(), row_stride, 1}};
}

}  // namespace

constexpr ArgumentSpec kTensorMatmulSpec{"matmul", kMatmulParams, "Tensor"};

CallOutcome tensor_matmul_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kTensorMatmulSpec, call));
    KV_TRY(self, borrow_tensor_shared(call.self));
    KV_TRY(other, TensorType::take_argument_shared(args, 0));
    // The flags come before the rank test, so a bad flag is reported first.
    KV_TRY(transpose_a, args.convert_or_default(1, extract_bool));
    KV_TRY(transpose_b, args.convert_or_default(2, extract_bool));
    if (self->shape.size() != 2 || other->shape.size() != 2)
        return CallError::value_error("matmul requires rank-2 tensors.");
    const Operand a = operand_of(*self, transpose_a);
    const Operand b = operand_of(*other, transpose_b);
    if (a.cols != b.rows)
        return CallError::value_error("Dimension mismatch for multiplication: " + std::to_string(a.cols) + " vs " +
                                      std::to_string(b.rows) + ".");
    const std::array<std::uint64_t, 2> result_shape{a.rows, b.cols};
    const std::size_t length = checked_tensor_length(result_shape);
    TensorValues values;
    without_gil([&] {
        // Zero-filled: with an empty dimension no multiply runs and the zeros are the result.
        values = TensorValues(length, 0.0);
        general_matrix_multiply(a.rows, a.cols, b.cols, a.matrix, b.matrix, values.data());
    });
    KV_TRY(result, new_tensor_from_values(TensorShape(result_shape.begin(), result_shape.end()), std::move(values)));
    return result;
}

}  // namespace kelvarin
