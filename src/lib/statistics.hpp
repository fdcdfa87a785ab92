// Statistics and products on lists of floats. Results are fixed to the bit, so each sum
// names its start and order: every sum here runs left to right from -0.0 (arith.hpp),
// except that mean, median, variance and std_dev of an empty list are +0.0 without summing.
// All six bodies keep the interpreter lock: the work is one pass over a private copy.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/fast_body.hpp"

namespace kelvarin {

// Kernels (no Python).
double mean_kernel(const std::vector<double>& values);
double population_variance(const std::vector<double>& values);
// Sorts `values` in place; two or more values with a NaN among them is a fault.
double median_kernel(std::vector<double>& values);
// Equal lengths, checked by the caller.
double dot_product_kernel(const std::vector<double>& a, const std::vector<double>& b);
// a: m rows of at least k = b.size() values, b: k rows; checked by the caller except the
// later rows, whose shortness is the index fault when it is reached.
std::vector<std::vector<double>> list_matmul_kernel(const std::vector<std::vector<double>>& a,
                                                    const std::vector<std::vector<double>>& b);

// Bodies.
KV_DECLARE_FAST_BODY(kMeanSpec, mean_body);
KV_DECLARE_FAST_BODY(kMedianSpec, median_body);
KV_DECLARE_FAST_BODY(kVarianceSpec, variance_body);
KV_DECLARE_FAST_BODY(kStdDevSpec, std_dev_body);
KV_DECLARE_FAST_BODY(kDotProductSpec, dot_product_body);
KV_DECLARE_FAST_BODY(kMatmulSpec, matmul_body);

}  // namespace kelvarin
