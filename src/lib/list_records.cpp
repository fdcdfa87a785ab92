#include "lib/list_records.hpp"

#include "lib/dedup.hpp"
#include "lib/levenshtein.hpp"
#include "lib/number_theory.hpp"
#include "lib/parallel_sort.hpp"
#include "lib/selection.hpp"
#include "lib/sorts.hpp"
#include "lib/statistics.hpp"

namespace kelvarin {
namespace {

// Registration order is part of the module's interface (it is the order of __all__):
// quicksort, quicksort_f64, mergesort, parallel_sort, binary_search, kth_smallest, top_k,
// dedup, levenshtein, gcd, lcm, mod_pow, is_prime, sieve, fibonacci, mean, median,
// variance, std_dev, dot_product, matmul.
constexpr MethodRecord kListRecords[] = {
    fast_record<quicksort_body>(kQuicksortSpec),
    fast_record<quicksort_f64_body>(kQuicksortF64Spec),
    fast_record<mergesort_body>(kMergesortSpec),
    fast_record<parallel_sort_body>(kParallelSortSpec),
    fast_record<binary_search_body>(kBinarySearchSpec),
    fast_record<kth_smallest_body>(kKthSmallestSpec),
    fast_record<top_k_body>(kTopKSpec),
    fast_record<dedup_body>(kDedupSpec),
    fast_record<levenshtein_body>(kLevenshteinSpec),
    fast_record<gcd_body>(kGcdSpec),
    fast_record<lcm_body>(kLcmSpec),
    fast_record<mod_pow_body>(kModPowSpec),
    fast_record<is_prime_body>(kIsPrimeSpec),
    fast_record<sieve_body>(kSieveSpec),
    fast_record<fibonacci_body>(kFibonacciSpec),
    fast_record<mean_body>(kMeanSpec),
    fast_record<median_body>(kMedianSpec),
    fast_record<variance_body>(kVarianceSpec),
    fast_record<std_dev_body>(kStdDevSpec),
    fast_record<dot_product_body>(kDotProductSpec),
    fast_record<matmul_body>(kMatmulSpec),
};

}  // namespace

std::span<const MethodRecord> list_function_records() { return kListRecords; }

}  // namespace kelvarin
