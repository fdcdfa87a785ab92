#include "dl_formulas/cross_entropy.hpp"

#include <cmath>
#include <span>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/array_views.hpp"
#include "binding/owned_array.hpp"
#include "binding/sequences.hpp"
#include "binding/work_pool.hpp"
#include "dl_formulas/losses.hpp"
#include "dl_formulas/one_hot.hpp"
#include "dl_formulas/softmax.hpp"

namespace kelvarin {

double softmax_cross_entropy_row(F64Run logits_row, double* grad_row, std::size_t classes, std::int64_t target) {
    // A negative target wraps to a huge index and is refused like any other.
    const std::size_t t = checked_index(static_cast<std::size_t>(target), classes);
    softmax_row(logits_row, grad_row, classes);
    const double p = grad_row[t];
    grad_row[t] = p - 1.0;
    // A NaN probability is clamped too, so a NaN row still has a finite loss.
    const double q = p > LOG_CLAMP_MIN ? p : LOG_CLAMP_MIN;
    return -std::log(q);
}

namespace {

// Fills the unscaled gradient and the per-row losses; each row is one thread's work.
void cross_entropy_rows(F64Run logits, I64Run targets, double* grad, double* losses,
                        std::size_t batch, std::size_t classes) {
    run_from_threshold(batch, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            losses[i] = softmax_cross_entropy_row(logits + i * classes, grad + i * classes, classes,
                                                  load_class_index(targets, i));
    });
}

constexpr Parameter kParams[] = {{"logits"}, {"targets"}};

}  // namespace

constexpr ArgumentSpec kSoftmaxCrossEntropySpec{"softmax_cross_entropy", kParams};

CallOutcome softmax_cross_entropy_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kSoftmaxCrossEntropySpec, call));
    KV_TRY(logits, args.convert(0, extract_f64_view2));
    KV_TRY(targets, args.convert(1, extract_i64_view1));
    const std::size_t batch = logits.rows();
    const std::size_t classes = logits.cols();
    if (!logits.is_c_contiguous()) return CallError::value_error("logits must be C-contiguous");
    if (!targets.is_contiguous()) return CallError::value_error("targets must be contiguous");
    if (targets.size() != batch) return CallError::value_error("targets length must match logits batch size");
    const I64Run target_data = targets.run();
    for (std::size_t i = 0; i < batch; ++i) {
        const std::int64_t t = target_data[i];
        if (t < 0 || static_cast<std::uint64_t>(t) >= classes)
            return CallError::value_error("target class index out of range for logits.shape[1]");
    }

    // Every slot is written by its row (classes >= 1 whenever batch >= 1 here).
    UninitF64Vec grad(checked_size_mul(batch, classes));
    UninitF64Vec losses(batch);
    without_gil([&] {
        cross_entropy_rows(logits.c_run(), target_data, grad.data(), losses.data(), batch, classes);
    });
    // Summed on the calling thread in row order, so both paths give the same loss.
    const double s = sum_from_neg_zero(losses.data(), batch);
    const double b = static_cast<double>(batch);
    for (double& g : grad) g = g / b;
    PyRef grad_array = matrix_into_numpy_array(std::move(grad), batch, classes);
    return float_and_object_to_tuple(s / b, std::move(grad_array));
}

}  // namespace kelvarin
