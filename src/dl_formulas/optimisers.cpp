#include "dl_formulas/optimisers.hpp"

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// Views are converted in parameter order, so a repeated array is refused at its second
// appearance; all checks come before the first write.
constexpr Parameter kMomentumParams[] = {{"params"}, {"grads"}, {"velocity"}, {"lr"}, {"momentum"}};
constexpr Parameter kAdamParams[] = {{"params"},        {"grads"},          {"m"},
                                     {"v"},             {"lr", "0.001"},    {"beta1", "0.9"},
                                     {"beta2", "0.999"}, {"eps", "1e-8"},    {"t", "1"}};

// Runs range(begin, end) over [0, n): pool pieces from PARALLEL_THRESHOLD on. Every index
// is updated once, from its own elements only, so any split gives the same bits.
template <class Range>
void run_elementwise(std::size_t n, Range&& range) {
    if (n >= PARALLEL_THRESHOLD)
        WorkPool::get().for_each_range(n, range);
    else if (n > 0)
        range(std::size_t{0}, n);
}

}  // namespace

constexpr ArgumentSpec kSgdMomentumStepSpec{"sgd_momentum_step", kMomentumParams};
constexpr ArgumentSpec kAdamStepSpec{"adam_step", kAdamParams};

CallOutcome sgd_momentum_step_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kSgdMomentumStepSpec, call));
    KV_TRY(params, args.convert(0, extract_f64_view_mut1));
    KV_TRY(grads, args.convert(1, extract_f64_view1));
    KV_TRY(velocity, args.convert(2, extract_f64_view_mut1));
    KV_TRY(lr, args.convert(3, extract_float64));
    KV_TRY(momentum, args.convert(4, extract_float64));
    if (!grads.is_contiguous()) return CallError::value_error("grads must be contiguous");
    if (!params.is_contiguous()) return CallError::value_error("params must be contiguous");
    if (!velocity.is_contiguous()) return CallError::value_error("velocity must be contiguous");
    const std::size_t n = params.size();
    if (grads.size() != n || velocity.size() != n)
        return CallError::value_error("params, grads, and velocity must be the same length");
    double* p = params.flat_data_mut();
    const double* g = grads.flat_data();
    double* v = velocity.flat_data_mut();
    {
        GilRelease unlocked;
        run_elementwise(n, [&](std::size_t b, std::size_t e) { sgd_momentum_range(p, g, v, lr, momentum, b, e); });
    }
    return none_result();
}

CallOutcome adam_step_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kAdamStepSpec, call));
    KV_TRY(params, args.convert(0, extract_f64_view_mut1));
    KV_TRY(grads, args.convert(1, extract_f64_view1));
    KV_TRY(m, args.convert(2, extract_f64_view_mut1));
    KV_TRY(v, args.convert(3, extract_f64_view_mut1));
    KV_TRY(lr, args.convert_or_default(4, extract_float64));
    KV_TRY(beta1, args.convert_or_default(5, extract_float64));
    KV_TRY(beta2, args.convert_or_default(6, extract_float64));
    KV_TRY(eps, args.convert_or_default(7, extract_float64));
    KV_TRY(t, args.convert_or_default(8, extract_int32));
    if (!grads.is_contiguous()) return CallError::value_error("grads must be contiguous");
    if (!params.is_contiguous()) return CallError::value_error("params must be contiguous");
    if (!m.is_contiguous()) return CallError::value_error("m must be contiguous");
    if (!v.is_contiguous()) return CallError::value_error("v must be contiguous");
    const std::size_t n = params.size();
    if (grads.size() != n || m.size() != n || v.size() != n)
        return CallError::value_error("params, grads, m, and v must be the same length");
    // Once per call, not per element.
    const AdamConstants c = adam_constants(lr, beta1, beta2, eps, t);
    double* p = params.flat_data_mut();
    const double* g = grads.flat_data();
    double* mp = m.flat_data_mut();
    double* vp = v.flat_data_mut();
    {
        GilRelease unlocked;
        run_elementwise(n, [&](std::size_t b, std::size_t e) { adam_range(p, g, mp, vp, c, b, e); });
    }
    return none_result();
}

}  // namespace kelvarin
