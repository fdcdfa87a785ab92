#include "lib/statistics.hpp"

#include <cmath>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/assert.hpp"
#include "binding/fault.hpp"
#include "binding/sequences.hpp"
#include "lib/unstable_sort.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParamsArr[] = {{"arr"}};
constexpr Parameter kParamsAB[] = {{"a"}, {"b"}};

// The float-list functions of one argument: match, convert, compute, a float result.
template <class Kernel>
CallOutcome float_list_statistic(const ArgumentSpec& spec, const FastCallArgs& call, Kernel&& kernel) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(values, args.convert(0, extract_float_list));
    return float64_result(kernel(values));
}

}  // namespace

constexpr ArgumentSpec kMeanSpec{"mean", kParamsArr};
constexpr ArgumentSpec kMedianSpec{"median", kParamsArr};
constexpr ArgumentSpec kVarianceSpec{"variance", kParamsArr};
constexpr ArgumentSpec kStdDevSpec{"std_dev", kParamsArr};
constexpr ArgumentSpec kDotProductSpec{"dot_product", kParamsAB};
constexpr ArgumentSpec kMatmulSpec{"matmul", kParamsAB};

double mean_kernel(const std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    return sum_from_neg_zero(values.data(), n) / static_cast<double>(n);
}

// Two passes: the mean, then the squared deviations from it.
double population_variance(const std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    const double m = mean_kernel(values);
    const double acc = sum_from_neg_zero(n, [&](std::size_t i) {
        const double d = values[i] - m;
        return d * d;
    });
    return acc / static_cast<double>(n);
}

double median_kernel(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    if (n == 1) return values[0];  // never compared, so a lone NaN comes back
    sort_floats_unstable_nan_fault(values.data(), n);
    if (n % 2 == 1) return values[n / 2];
    // Added first, then halved: two huge middle values overflow to infinity.
    return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double dot_product_kernel(const std::vector<double>& a, const std::vector<double>& b) {
    KV_ASSERT(a.size() == b.size());
    return sum_from_neg_zero(a.size(), [&](std::size_t i) { return a[i] * b[i]; });
}

// i-p-j order: the inner loop walks a row of b and a row of c contiguously. A zero of a
// (either sign) skips its row of b entirely, so an infinity or NaN there stays out of c
// and a short row there does no harm.
std::vector<std::vector<double>> list_matmul_kernel(const std::vector<std::vector<double>>& a,
                                                    const std::vector<std::vector<double>>& b) {
    const std::size_t k = b.size();
    const std::size_t n = b[0].size();
    std::vector<std::vector<double>> c(a.size(), std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::vector<double>& row_a = a[i];
        double* __restrict row_c = c[i].data();
        for (std::size_t p = 0; p < k; ++p) {
            const double v = row_a[checked_index(p, row_a.size())];
            if (v == 0.0) continue;
            const std::vector<double>& row_b = b[p];
            // The element-by-element loop would fault at index len(row_b); the partial row
            // it would have written is discarded with the call either way.
            if (row_b.size() < n) fault_index_out_of_bounds(row_b.size(), row_b.size());
            const double* __restrict pb = row_b.data();
            for (std::size_t j = 0; j < n; ++j) row_c[j] = row_c[j] + pb[j] * v;
        }
    }
    return c;
}

CallOutcome mean_body(const FastCallArgs& call) {
    return float_list_statistic(kMeanSpec, call, [](FloatList& v) { return mean_kernel(v); });
}

CallOutcome median_body(const FastCallArgs& call) {
    return float_list_statistic(kMedianSpec, call, [](FloatList& v) { return median_kernel(v); });
}

CallOutcome variance_body(const FastCallArgs& call) {
    return float_list_statistic(kVarianceSpec, call, [](FloatList& v) { return population_variance(v); });
}

CallOutcome std_dev_body(const FastCallArgs& call) {
    return float_list_statistic(kStdDevSpec, call, [](FloatList& v) { return std::sqrt(population_variance(v)); });
}

CallOutcome dot_product_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kDotProductSpec, call));
    KV_TRY(a, args.convert(0, extract_float_list));
    KV_TRY(b, args.convert(1, extract_float_list));
    if (a.size() != b.size()) return CallError::value_error("vectors must be same length");
    return float64_result(dot_product_kernel(a, b));
}

CallOutcome matmul_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kMatmulSpec, call));
    KV_TRY(a, args.convert(0, extract_row_matrix));
    KV_TRY(b, args.convert(1, extract_row_matrix));
    // Only the first row of a is measured here; later rows fault when they are reached.
    if (a.empty() || b.empty() || a[0].size() != b.size())
        return CallError::value_error("incompatible matrix dimensions");
    return row_matrix_to_list(list_matmul_kernel(a, b));
}

}  // namespace kelvarin
