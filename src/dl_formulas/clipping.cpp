#include "dl_formulas/clipping.hpp"

#include <cmath>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/array_views.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParams[] = {{"grads"}, {"max_norm"}};

// Returns the norm before scaling. The pooled sum groups its additions differently, so
// its last bits may differ; the scaling then uses whatever norm this call produced.
double clip_in_place(F64MutRun grads, std::size_t n, double max_norm) {
    const double s = sum_from_threshold(n, [grads](std::size_t i) { return square(grads[i]); });
    const double norm = std::sqrt(s);
    // Both comparisons are false when a NaN takes part: NaN gradients are left as they are.
    if (s > 0.0 && norm > max_norm) {
        const double scale = max_norm / norm;
        run_from_threshold(n, [&](std::size_t b, std::size_t e) { scale_range(grads, scale, b, e); });
    }
    return norm;
}

}  // namespace

constexpr ArgumentSpec kClipGradNormSpec{"clip_grad_norm", kParams};

CallOutcome clip_grad_norm_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kClipGradNormSpec, call));
    KV_TRY(grads, args.convert(0, extract_f64_view_mut1));
    KV_TRY(max_norm, args.convert(1, extract_float64));
    if (!grads.is_contiguous()) return CallError::value_error("grads must be contiguous");
    const std::size_t n = grads.size();
    const F64MutRun g = grads.mut_run();
    const double norm = without_gil([&] { return clip_in_place(g, n, max_norm); });
    return float64_result(norm);
}

}  // namespace kelvarin
