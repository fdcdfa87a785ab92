/*
 * Exposes the SGD-with-momentum and Adam optimiser steps to Python, each updating its arrays in
 * place and returning None. Each body binds its arguments against its spec, converts params and
 * the state arrays to mutable 1-D float64 views, grads to a read-only view and the rest to
 * scalars. It then checks contiguity and equal lengths before any element is touched. Only after
 * these checks does it release the interpreter lock and hand the element range to the pool, which
 * calls the shared range kernel on each piece.
 */
#include "dl_formulas/optimisers.hpp"

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// Views are converted in parameter order, so a repeated array is refused at its second
// appearance; all checks come before the first write.
constexpr Parameter kMomentumParams[] = {{"params"}, {"grads"}, {"velocity"}, {"lr"}, {"momentum"}};
// Adam's defaults make a bare call a first step: with t = 1, beta1 = 0.9 and beta2 = 0.999, the
// bias corrections are c1 = 1 - 0.9 = 0.1 and c2 = 1 - 0.999 = 0.001, so the step is about lr * (m
// / 0.1) / (sqrt(v / 0.001) + eps).
constexpr Parameter kAdamParams[] = {{"params"},        {"grads"},          {"m"},
                                     {"v"},             {"lr", "0.001"},    {"beta1", "0.9"},
                                     {"beta2", "0.999"}, {"eps", "1e-8"},    {"t", "1"}};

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
    // When several arrays fail, grads is reported first, then params, then velocity, whatever
    // their parameter order.
    if (!grads.is_contiguous()) return CallError::value_error("grads must be contiguous");
    if (!params.is_contiguous()) return CallError::value_error("params must be contiguous");
    if (!velocity.is_contiguous()) return CallError::value_error("velocity must be contiguous");
    const std::size_t n = params.size();
    // Every length is compared with params' length, so one test covers all three arrays.
    if (grads.size() != n || velocity.size() != n)
        return CallError::value_error("params, grads, and velocity must be the same length");
    // The runs and scalars are fixed while the lock is held; the lambda below reads nothing else
    // from Python objects.
    const F64MutRun p = params.mut_run();
    const F64Run g = grads.run();
    const F64MutRun v = velocity.mut_run();
    without_gil([&] {
        // Pieces may run on different threads in any order, which is harmless only because each
        // element reads and writes its own index alone.
        run_from_threshold(n, [&](std::size_t b, std::size_t e) { sgd_momentum_range(p, g, v, lr, momentum, b, e); });
    });
    // The result lives in params and velocity, not in the return value.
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
    // t is taken as a 32-bit int and becomes the exponent of both bias corrections.
    KV_TRY(t, args.convert_or_default(8, extract_int32));
    if (!grads.is_contiguous()) return CallError::value_error("grads must be contiguous");
    if (!params.is_contiguous()) return CallError::value_error("params must be contiguous");
    if (!m.is_contiguous()) return CallError::value_error("m must be contiguous");
    if (!v.is_contiguous()) return CallError::value_error("v must be contiguous");
    const std::size_t n = params.size();
    // A single comparison per array against params' length; all four must match before the moments
    // are touched.
    if (grads.size() != n || m.size() != n || v.size() != n)
        return CallError::value_error("params, grads, m, and v must be the same length");
    // Once per call, not per element.
    const AdamConstants c = adam_constants(lr, beta1, beta2, eps, t);
    const F64MutRun p = params.mut_run();
    const F64Run g = grads.run();
    const F64MutRun mp = m.mut_run();
    const F64MutRun vp = v.mut_run();
    without_gil([&] {
        run_from_threshold(n, [&](std::size_t b, std::size_t e) { adam_range(p, g, mp, vp, c, b, e); });
    });
    return none_result();
}

}  // namespace kelvarin
