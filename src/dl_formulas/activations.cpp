// One frame for thirteen formulas: the body converts x (and alpha), map_activation fills
// the result with one per-element kernel on either path, and the vector becomes the
// result array. The kernels are written in the exact operation order of their formulas
// (no fused multiply-add, no rewriting into expm1 or reciprocals), so the sequential path,
// the pooled path and every way of splitting give the same bits. Only on one processor
// model: std::exp and std::tanh are the C library's, which picks its code by processor,
// so those formulas can differ in the last bit between machines. Each "x > 0.0" test is
// the ordered comparison: NaN, -0.0 and +0.0 take the second branch.
#include "dl_formulas/activations.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/gil.hpp"
#include "binding/owned_array.hpp"
#include "binding/work_pool.hpp"
#include "binding/relu_derivative_kernel.hpp"

namespace kelvarin {
namespace {

inline double relu_kernel(double x, double) noexcept { return x > 0.0 ? x : 0.0; }
inline double relu_derivative_k(double x, double) noexcept { return relu_derivative_kernel(x); }
inline double leaky_relu_kernel(double x, double a) noexcept { return x > 0.0 ? x : a * x; }
inline double leaky_relu_derivative_kernel(double x, double a) noexcept { return x > 0.0 ? 1.0 : a; }
inline double elu_kernel(double x, double a) noexcept { return x > 0.0 ? x : (std::exp(x) - 1.0) * a; }
inline double elu_derivative_kernel(double x, double a) noexcept { return x > 0.0 ? 1.0 : std::exp(x) * a; }

inline double gelu_kernel(double x, double) noexcept {
    const double u = (((x * x) * x) * 0.044715) + x;
    const double t = std::tanh(u * 0.7978845608028654);
    return (t + 1.0) * (x * 0.5);
}

inline double silu_kernel(double x, double) noexcept { return x / (std::exp(-x) + 1.0); }

inline double silu_derivative_kernel(double x, double) noexcept {
    const double s = 1.0 / (std::exp(-x) + 1.0);
    return ((1.0 - s) * (x * s)) + s;
}

inline double sigmoid_kernel(double x, double) noexcept { return 1.0 / (std::exp(-x) + 1.0); }

inline double sigmoid_derivative_kernel(double x, double) noexcept {
    const double s = 1.0 / (std::exp(-x) + 1.0);
    return (1.0 - s) * s;
}

inline double tanh_kernel(double x, double) noexcept { return std::tanh(x); }

inline double tanh_derivative_kernel(double x, double) noexcept {
    const double t = std::tanh(x);
    return 1.0 - (t * t);
}

using Kernel = double (*)(double, double) noexcept;

// Runs with the lock released. Pooled only for a flat view from PARALLEL_THRESHOLD on, so a
// reversed or strided view stays sequential at any length.
template <Kernel K>
UninitF64Vec map_activation(const F64View1& x, double alpha) {
    return without_gil([&] {
        const std::size_t n = x.size();
        UninitF64Vec out;
        if (n == 0) return out;
        // Room for at least four (exactly n from four on); every slot is written below.
        out.reserve(std::max<std::size_t>(4, n));
        out.resize(n);
        double* dst = out.data();
        if (x.is_flat()) {
            const double* src = x.flat_data();
            run_from_threshold(n, [src, dst, alpha](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) dst[i] = K(src[i], alpha);
            });
        } else {
            for (std::size_t i = 0; i < n; ++i) dst[i] = K(x[i], alpha);
        }
        return out;
    });
}

constexpr Parameter kParamsX[] = {{"x"}};
constexpr Parameter kParamsXLeakyAlpha[] = {{"x"}, {"alpha", "0.01"}};
constexpr Parameter kParamsXEluAlpha[] = {{"x"}, {"alpha", "1.0"}};

template <Kernel K>
CallOutcome unary_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(x, args.convert(0, extract_f64_view1));
    UninitF64Vec out = map_activation<K>(x, 0.0);
    return vector_into_numpy_array(std::move(out));
}

template <Kernel K>
CallOutcome alpha_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(x, args.convert(0, extract_f64_view1));
    KV_TRY(alpha, args.convert_or_default(1, extract_float64));
    UninitF64Vec out = map_activation<K>(x, alpha);
    return vector_into_numpy_array(std::move(out));
}

}  // namespace

constexpr ArgumentSpec kReluSpec{"relu", kParamsX};
constexpr ArgumentSpec kReluDerivativeSpec{"relu_derivative", kParamsX};
constexpr ArgumentSpec kLeakyReluSpec{"leaky_relu", kParamsXLeakyAlpha};
constexpr ArgumentSpec kLeakyReluDerivativeSpec{"leaky_relu_derivative", kParamsXLeakyAlpha};
constexpr ArgumentSpec kEluSpec{"elu", kParamsXEluAlpha};
constexpr ArgumentSpec kEluDerivativeSpec{"elu_derivative", kParamsXEluAlpha};
constexpr ArgumentSpec kGeluSpec{"gelu", kParamsX};
constexpr ArgumentSpec kSiluSpec{"silu", kParamsX};
constexpr ArgumentSpec kSiluDerivativeSpec{"silu_derivative", kParamsX};
constexpr ArgumentSpec kSigmoidSpec{"sigmoid", kParamsX};
constexpr ArgumentSpec kSigmoidDerivativeSpec{"sigmoid_derivative", kParamsX};
constexpr ArgumentSpec kTanhSpec{"tanh", kParamsX};
constexpr ArgumentSpec kTanhDerivativeSpec{"tanh_derivative", kParamsX};

CallOutcome relu_body(const FastCallArgs& call) { return unary_body<relu_kernel>(kReluSpec, call); }
CallOutcome relu_derivative_body(const FastCallArgs& call) {
    return unary_body<relu_derivative_k>(kReluDerivativeSpec, call);
}
CallOutcome leaky_relu_body(const FastCallArgs& call) { return alpha_body<leaky_relu_kernel>(kLeakyReluSpec, call); }
CallOutcome leaky_relu_derivative_body(const FastCallArgs& call) {
    return alpha_body<leaky_relu_derivative_kernel>(kLeakyReluDerivativeSpec, call);
}
CallOutcome elu_body(const FastCallArgs& call) { return alpha_body<elu_kernel>(kEluSpec, call); }
CallOutcome elu_derivative_body(const FastCallArgs& call) {
    return alpha_body<elu_derivative_kernel>(kEluDerivativeSpec, call);
}
CallOutcome gelu_body(const FastCallArgs& call) { return unary_body<gelu_kernel>(kGeluSpec, call); }
CallOutcome silu_body(const FastCallArgs& call) { return unary_body<silu_kernel>(kSiluSpec, call); }
CallOutcome silu_derivative_body(const FastCallArgs& call) {
    return unary_body<silu_derivative_kernel>(kSiluDerivativeSpec, call);
}
CallOutcome sigmoid_body(const FastCallArgs& call) { return unary_body<sigmoid_kernel>(kSigmoidSpec, call); }
CallOutcome sigmoid_derivative_body(const FastCallArgs& call) {
    return unary_body<sigmoid_derivative_kernel>(kSigmoidDerivativeSpec, call);
}
CallOutcome tanh_body(const FastCallArgs& call) { return unary_body<tanh_kernel>(kTanhSpec, call); }
CallOutcome tanh_derivative_body(const FastCallArgs& call) {
    return unary_body<tanh_derivative_kernel>(kTanhDerivativeSpec, call);
}

}  // namespace kelvarin
