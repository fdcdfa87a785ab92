#include "dl_formulas/dl_records.hpp"

namespace kelvarin {
namespace {

// Registration order: relu, relu_derivative, leaky_relu, leaky_relu_derivative, elu,
// elu_derivative, gelu, silu, silu_derivative, sigmoid, sigmoid_derivative, tanh,
// tanh_derivative, softmax, softmax_cross_entropy, one_hot, mse_loss,
// categorical_cross_entropy, mae_loss, bce_loss, sgd_momentum_step, adam_step,
// clip_grad_norm, dropout.
constexpr MethodRecord kDlRecords[] = {
    MethodRecord{nullptr, nullptr, 0, nullptr, nullptr},  // placeholder until the first body lands
};

}  // namespace

std::span<const MethodRecord> dl_function_records() { return std::span(kDlRecords).first(0); }

}  // namespace kelvarin
