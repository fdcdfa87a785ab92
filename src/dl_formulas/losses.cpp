/*
 * Computes the four mean losses in one frame. loss_body binds predictions and targets, refuses an
 * empty or mismatched pair, sums one Term::term per index with the lock released, and divides by
 * n, negating first for BCE. sum_loss_terms chooses the path: when both views are flat it uses
 * sum_from_threshold, which may pool; otherwise it adds in index order from -0.0.
 */
#include "dl_formulas/losses.hpp"

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/array_views.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// The pool regroups the sum (pieces from -0.0, combined left + right), so its last bits
// may differ from the strict left-to-right sum; it only takes plain runs of memory.
template <class Term>
double sum_loss_terms(const F64View1& predictions, const F64View1& targets, std::size_t n) {
    if (predictions.is_flat() && targets.is_flat()) {
        const double* p = predictions.flat_data();
        const double* t = targets.flat_data();
        auto term = [p, t](std::size_t i) { return Term::term(p[i], t[i]); };
        return sum_from_threshold(n, term);
    }
    return sum_from_neg_zero(n, [&](std::size_t i) { return Term::term(predictions[i], targets[i]); });
}

template <class Term, bool kNegate>
CallOutcome loss_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(predictions, args.convert(0, extract_f64_view1));
    KV_TRY(targets, args.convert(1, extract_f64_view1));
    const std::size_t n = predictions.size();
    // Checked before any sum, so count is never 0; e.g. mse of [0.9, 0.2] against [1, 0] sums 0.01
    // + 0.04 and returns 0.025.
    if (n == 0 || targets.size() != n)
        return CallError::value_error("Predictions and targets must have matching non-zero lengths.");
    const double s = without_gil([&] { return sum_loss_terms<Term>(predictions, targets, n); });
    const double count = static_cast<double>(n);
    // The sum is negated before dividing: with targets in [0, 1] each BCE term is at most 0, so
    // the loss is at least 0.
    return float64_result(kNegate ? (-s) / count : s / count);
}

constexpr Parameter kParams[] = {{"predictions"}, {"targets"}};

}  // namespace

constexpr ArgumentSpec kMseLossSpec{"mse_loss", kParams};
constexpr ArgumentSpec kCategoricalCrossEntropySpec{"categorical_cross_entropy", kParams};
constexpr ArgumentSpec kMaeLossSpec{"mae_loss", kParams};
constexpr ArgumentSpec kBceLossSpec{"bce_loss", kParams};

CallOutcome mse_loss_body(const FastCallArgs& call) { return loss_body<MseTerm, false>(kMseLossSpec, call); }
CallOutcome categorical_cross_entropy_body(const FastCallArgs& call) {
    return loss_body<CategoricalTerm, false>(kCategoricalCrossEntropySpec, call);
}
CallOutcome mae_loss_body(const FastCallArgs& call) { return loss_body<MaeTerm, false>(kMaeLossSpec, call); }
// The terms are log-likelihoods; the loss is their negated mean.
CallOutcome bce_loss_body(const FastCallArgs& call) { return loss_body<BceTerm, true>(kBceLossSpec, call); }

}  // namespace kelvarin
