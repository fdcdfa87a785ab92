#include "dl_formulas/dropout.hpp"

#include <utility>

#include "binding/arguments.hpp"
#include "binding/array_views.hpp"
#include "binding/gil.hpp"
#include "binding/owned_array.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParams[] = {{"x"}, {"p"}, {"seed", "None"}};

}  // namespace

constexpr ArgumentSpec kDropoutSpec{"dropout", kParams};

void dropout_seeded(F64Run in, double* out, std::size_t n, std::uint64_t seed, double keep, double scale) {
    // Strictly sequential whatever n: element i takes output i of the one stream.
    SeededRng rng = new_seeded_rng(seed);
    dropout_run(rng, in, out, n, keep, scale);
}

void dropout_unseeded(F64Run in, double* out, std::size_t n, double keep, double scale) {
    // Always through the pool, however small n: every piece uses its own thread's generator.
    WorkPool::get().for_each_range(n, [&](std::size_t begin, std::size_t end) {
        dropout_run(current_thread_rng(), in + begin, out + begin, end - begin, keep, scale);
    });
}

CallOutcome dropout_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kDropoutSpec, call));
    KV_TRY(x, args.convert(0, extract_f64_view1));
    KV_TRY(p, args.convert(1, extract_float64));
    KV_TRY(seed, args.convert_or_default(2, extract_seed));
    // Written so that NaN fails too.
    if (!(p >= 0.0 && p < 1.0)) return CallError::value_error("dropout probability p must be in [0, 1)");
    if (!x.is_contiguous()) return CallError::value_error("input must be contiguous");
    const double keep = 1.0 - p;
    const double scale = 1.0 / keep;  // keep is in (0, 1]
    const std::size_t n = x.size();
    // A contiguous 1-D run, at any alignment; with n == 0 nothing is read.
    const F64Run in = x.run();
    UninitF64Vec out;
    without_gil([&] {
        out.resize(n);
        if (seed) {
            dropout_seeded(in, out.data(), n, *seed, keep, scale);
        } else {
            dropout_unseeded(in, out.data(), n, keep, scale);
        }
    });
    return vector_into_numpy_array(std::move(out));
}

}  // namespace kelvarin
