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
    fast_record<quicksort_body>("quicksort", "quicksort(arr)\n--\n\n"),
    fast_record<quicksort_f64_body>("quicksort_f64", "quicksort_f64(arr)\n--\n\n"),
    fast_record<mergesort_body>("mergesort", "mergesort(arr)\n--\n\n"),
    fast_record<parallel_sort_body>("parallel_sort", "parallel_sort(arr)\n--\n\n"),
    fast_record<binary_search_body>("binary_search", "binary_search(arr, target)\n--\n\n"),
    fast_record<kth_smallest_body>("kth_smallest", "kth_smallest(arr, k)\n--\n\n"),
    fast_record<top_k_body>("top_k", "top_k(arr, k)\n--\n\n"),
    fast_record<dedup_body>("dedup", "dedup(arr)\n--\n\n"),
    fast_record<levenshtein_body>("levenshtein", "levenshtein(a, b)\n--\n\n"),
    fast_record<gcd_body>("gcd", "gcd(a, b)\n--\n\n"),
    fast_record<lcm_body>("lcm", "lcm(a, b)\n--\n\n"),
    fast_record<mod_pow_body>("mod_pow", "mod_pow(base, exp, modulus)\n--\n\n"),
    fast_record<is_prime_body>("is_prime", "is_prime(n)\n--\n\n"),
    fast_record<sieve_body>("sieve", "sieve(limit)\n--\n\n"),
    fast_record<fibonacci_body>("fibonacci", "fibonacci(n)\n--\n\n"),
    fast_record<mean_body>("mean", "mean(arr)\n--\n\n"),
    fast_record<median_body>("median", "median(arr)\n--\n\n"),
    fast_record<variance_body>("variance", "variance(arr)\n--\n\n"),
    fast_record<std_dev_body>("std_dev", "std_dev(arr)\n--\n\n"),
    fast_record<dot_product_body>("dot_product", "dot_product(a, b)\n--\n\n"),
    fast_record<matmul_body>("matmul", "matmul(a, b)\n--\n\n"),
};

}  // namespace

std::span<const MethodRecord> list_function_records() { return kListRecords; }

}  // namespace kelvarin
