#include "dl_formulas/dl_records.hpp"

#include "dl_formulas/activations.hpp"

namespace kelvarin {
namespace {

// Registration order: relu, relu_derivative, leaky_relu, leaky_relu_derivative, elu,
// elu_derivative, gelu, silu, silu_derivative, sigmoid, sigmoid_derivative, tanh,
// tanh_derivative, softmax, softmax_cross_entropy, one_hot, mse_loss,
// categorical_cross_entropy, mae_loss, bce_loss, sgd_momentum_step, adam_step,
// clip_grad_norm, dropout.
constexpr MethodRecord kDlRecords[] = {
    fast_record<relu_body>("relu", "relu(x)\n--\n\n"),
    fast_record<relu_derivative_body>("relu_derivative", "relu_derivative(x)\n--\n\n"),
    fast_record<leaky_relu_body>("leaky_relu",
                                 "leaky_relu(x, alpha=0.01)\n--\n\n"
                                 "Leaky ReLU: avoids the \"dead neuron\" problem where a standard ReLU\n"
                                 "permanently zeroes out a unit whose input never goes positive again."),
    fast_record<leaky_relu_derivative_body>("leaky_relu_derivative", "leaky_relu_derivative(x, alpha=0.01)\n--\n\n"),
    fast_record<elu_body>("elu",
                          "elu(x, alpha=1.0)\n--\n\n"
                          "ELU: smooth for x < 0 (unlike Leaky ReLU's hard kink), which can speed\n"
                          "up convergence by keeping mean activations closer to zero."),
    fast_record<elu_derivative_body>("elu_derivative", "elu_derivative(x, alpha=1.0)\n--\n\n"),
    fast_record<gelu_body>("gelu",
                           "gelu(x)\n--\n\n"
                           "GELU (tanh approximation) \u2014 the activation used in BERT/GPT-style\n"
                           "transformers. Smoother than ReLU everywhere, which matters for\n"
                           "transformer training stability."),
    fast_record<silu_body>("silu",
                           "silu(x)\n--\n\n"
                           "Swish / SiLU: x * sigmoid(x). Used in EfficientNet and several modern\n"
                           "architectures; unlike ReLU, it's non-monotonic and smooth everywhere."),
    fast_record<silu_derivative_body>("silu_derivative", "silu_derivative(x)\n--\n\n"),
    fast_record<sigmoid_body>("sigmoid", "sigmoid(x)\n--\n\n"),
    fast_record<sigmoid_derivative_body>("sigmoid_derivative", "sigmoid_derivative(x)\n--\n\n"),
    fast_record<tanh_body>("tanh", "tanh(x)\n--\n\n"),
    fast_record<tanh_derivative_body>("tanh_derivative", "tanh_derivative(x)\n--\n\n"),
};

}  // namespace

std::span<const MethodRecord> dl_function_records() { return kDlRecords; }

}  // namespace kelvarin
