/*
 * Builds the tensors of Tensor.rand and Tensor.randn. random_tensor_body binds the shape and the
 * optional seed, checks the element count, and then fills the buffer through random_values with
 * the lock released; the filled values become a new tensor. The Sampler template parameter picks
 * uniform or normal in fill when the code is compiled. With a seed one generator fills the whole
 * buffer in order on the calling thread; without one the WorkPool splits the range and each piece
 * uses its thread's generator.
 */
#include "tensor/random_tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "binding/work_pool.hpp"
#include "binding/random.hpp"
#include "tensor/tensor.hpp"

namespace kelvarin {
namespace {

enum class Sampler { uniform, normal };

template <Sampler kind, class Rng>
void fill(Rng& rng, std::span<double> out) {
    if constexpr (kind == Sampler::uniform) {
        fill_uniform_unit(rng, out);
    } else {
        fill_standard_normal(rng, out);
    }
}

template <Sampler kind>
TensorValues random_values(std::optional<std::uint64_t> seed, std::size_t n) {
    // The values start unset; each branch below writes every element before the vector is
    // returned.
    TensorValues values(n);
    const std::span<double> out(values);
    if (seed) {
        // One stream read in index order: the result cannot depend on the worker count.
        SeededRng rng = new_seeded_rng(*seed);
        fill<kind>(rng, out);
    } else {
        // Every piece takes its thread's generator once; no generator is shared.
        WorkPool::get().for_each_range(n, [&](std::size_t begin, std::size_t end) {
            // Each piece writes only out[begin, end), so a piece never touches another's elements.
            fill<kind>(current_thread_rng(), out.subspan(begin, end - begin));
        });
    }
    return values;
}

constexpr Parameter kParams[] = {{"shape"}, {"seed", "None"}};

template <Sampler kind>
CallOutcome random_tensor_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(shape, args.convert(0, extract_size_list));
    KV_TRY(seed, args.convert_or_default(1, extract_seed));
    // "capacity overflow" before anything is allocated.
    const std::size_t n = checked_tensor_length(shape);
    // The vector is moved out of the unlocked section, so no values are copied on the way back.
    TensorValues values = without_gil([&] { return random_values<kind>(seed, n); });
    KV_TRY(tensor, new_tensor_from_values(std::move(shape), std::move(values)));
    return tensor;
}

}  // namespace

constexpr ArgumentSpec kTensorRandSpec{"rand", kParams, "Tensor"};
constexpr ArgumentSpec kTensorRandnSpec{"randn", kParams, "Tensor"};

CallOutcome tensor_rand_body(const FastCallArgs& call) {
    return random_tensor_body<Sampler::uniform>(kTensorRandSpec, call);
}

CallOutcome tensor_randn_body(const FastCallArgs& call) {
    return random_tensor_body<Sampler::normal>(kTensorRandnSpec, call);
}

}  // namespace kelvarin
