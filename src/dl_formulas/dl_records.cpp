/*
 * Collects the neural-network functions into one constexpr table of MethodRecord entries, which a
 * caller obtains through dl_function_records. Each entry comes from fast_record, templated on a
 * body and given that body's ArgumentSpec, both declared by the included headers through
 * KV_DECLARE_FAST_BODY. Twelve entries also pass a descriptive text; the other twelve pass only
 * the spec. The texts state behaviour the bodies keep, such as the 1/(1-p) survivor scaling in
 * dropout and the pre-clip norm returned by clip_grad_norm, so a change to a body may need its
 * text changed too. Adding a function means a declaration, a spec, a body and an entry here.
 */
#include "dl_formulas/dl_records.hpp"

#include "dl_formulas/activations.hpp"
#include "dl_formulas/clipping.hpp"
#include "dl_formulas/cross_entropy.hpp"
#include "dl_formulas/dropout.hpp"
#include "dl_formulas/losses.hpp"
#include "dl_formulas/one_hot.hpp"
#include "dl_formulas/optimisers.hpp"
#include "dl_formulas/softmax.hpp"

namespace kelvarin {
namespace {

// Registration order: relu, relu_derivative, leaky_relu, leaky_relu_derivative, elu,
// elu_derivative, gelu, silu, silu_derivative, sigmoid, sigmoid_derivative, tanh,
// tanh_derivative, softmax, softmax_cross_entropy, one_hot, mse_loss,
// categorical_cross_entropy, mae_loss, bce_loss, sgd_momentum_step, adam_step,
// clip_grad_norm, dropout.
constexpr MethodRecord kDlRecords[] = {
    fast_record<relu_body>(kReluSpec),
    fast_record<relu_derivative_body>(kReluDerivativeSpec),
    fast_record<leaky_relu_body>(kLeakyReluSpec,
                                 "Leaky ReLU: avoids the \"dead neuron\" problem where a standard ReLU\n"
                                 "permanently zeroes out a unit whose input never goes positive again."),
    fast_record<leaky_relu_derivative_body>(kLeakyReluDerivativeSpec),
    fast_record<elu_body>(kEluSpec,
                          "ELU: smooth for x < 0 (unlike Leaky ReLU's hard kink), which can speed\n"
                          "up convergence by keeping mean activations closer to zero."),
    fast_record<elu_derivative_body>(kEluDerivativeSpec),
    fast_record<gelu_body>(kGeluSpec,
                           "GELU (tanh approximation) \u2014 the activation used in BERT/GPT-style\n"
                           "transformers. Smoother than ReLU everywhere, which matters for\n"
                           "transformer training stability."),
    fast_record<silu_body>(kSiluSpec,
                           "Swish / SiLU: x * sigmoid(x). Used in EfficientNet and several modern\n"
                           "architectures; unlike ReLU, it's non-monotonic and smooth everywhere."),
    fast_record<silu_derivative_body>(kSiluDerivativeSpec),
    fast_record<sigmoid_body>(kSigmoidSpec),
    fast_record<sigmoid_derivative_body>(kSigmoidDerivativeSpec),
    fast_record<tanh_body>(kTanhSpec),
    fast_record<tanh_derivative_body>(kTanhDerivativeSpec),
    fast_record<softmax_body>(kSoftmaxSpec,
                              "Row-wise softmax over a (batch, classes) matrix. Numerically stable \u2014\n"
                              "subtracts the row max before exponentiating, which a naive\n"
                              "`exp(x) / sum(exp(x))` implementation typically skips and then overflows\n"
                              "on any reasonably large logit."),
    fast_record<softmax_cross_entropy_body>(
        kSoftmaxCrossEntropySpec,
        "Fused softmax + cross-entropy: computes the mean loss AND the gradient\n"
        "w.r.t. the logits in a single pass, ready to backprop directly. This is\n"
        "exactly what PyTorch's `F.cross_entropy` does internally \u2014 computing\n"
        "softmax and cross-entropy as separate steps in Python is both slower\n"
        "(two full passes over the data) and less numerically stable (you'd be\n"
        "taking log() of an already-exponentiated, already-normalized value).\n"
        "`targets` is class indices (like PyTorch), not one-hot vectors."),
    fast_record<one_hot_body>(kOneHotSpec, "One-hot encode class indices into a (n, num_classes) float matrix."),
    fast_record<mse_loss_body>(kMseLossSpec),
    fast_record<categorical_cross_entropy_body>(kCategoricalCrossEntropySpec),
    fast_record<mae_loss_body>(kMaeLossSpec,
                               "Mean Absolute Error (MAE / L1) Loss: L = (1/N) * sum(|y_pred - y_true|)"),
    fast_record<bce_loss_body>(kBceLossSpec,
                               "Binary Cross Entropy (BCE) Loss: L = -(1/N) * sum(y_true*log(y_pred) + "
                               "(1-y_true)*log(1-y_pred))"),
    fast_record<sgd_momentum_step_body>(kSgdMomentumStepSpec),
    fast_record<adam_step_body>(kAdamStepSpec,
                                "Adam optimizer step. `m` and `v` are the first/second moment buffers\n"
                                "the caller owns and passes back in each step; `t` is the 1-indexed\n"
                                "timestep, used for bias correction."),
    fast_record<clip_grad_norm_body>(kClipGradNormSpec,
                                     "Clips gradients in place by global L2 norm (matches\n"
                                     "torch.nn.utils.clip_grad_norm_ semantics) and returns the pre-clip norm,\n"
                                     "useful for logging/debugging exploding gradients."),
    fast_record<dropout_body>(kDropoutSpec,
                              "Inverted dropout: zeroes each element with probability `p` and scales\n"
                              "survivors by 1/(1-p), so no rescaling is needed at inference time.\n"
                              "Pass `seed` for reproducible masks (e.g. in tests), omit it for a fresh\n"
                              "random mask drawn from a thread-local RNG each call."),
};

}  // namespace

// The span points at the static constexpr array, so it stays valid for the whole program and
// nothing is copied; iterating it yields relu first and dropout last, in the order listed above.
std::span<const MethodRecord> dl_function_records() { return kDlRecords; }

}  // namespace kelvarin
