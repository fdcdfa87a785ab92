/*
 * Declares the number kernels, which take and return plain integers with no interpreter, and the
 * fast bodies that wrap them. Each KV_DECLARE_FAST_BODY line names a body with the argument spec
 * it binds by, and list_records.cpp registers those bodies.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "binding/fast_body.hpp"

namespace kelvarin {

// Kernels (no Python).
std::int64_t gcd_kernel(std::int64_t a, std::int64_t b);
std::int64_t lcm_kernel(std::int64_t a, std::int64_t b);
std::uint64_t mod_pow_kernel(std::uint64_t base, std::uint64_t exp, std::uint64_t modulus);
bool is_prime_kernel(std::uint64_t n);
std::vector<std::uint64_t> sieve_kernel(std::uint64_t limit);
std::uint64_t fibonacci_kernel(std::uint64_t n);

// Bodies.
KV_DECLARE_FAST_BODY(kGcdSpec, gcd_body);
KV_DECLARE_FAST_BODY(kLcmSpec, lcm_body);
KV_DECLARE_FAST_BODY(kModPowSpec, mod_pow_body);
KV_DECLARE_FAST_BODY(kIsPrimeSpec, is_prime_body);
KV_DECLARE_FAST_BODY(kSieveSpec, sieve_body);
KV_DECLARE_FAST_BODY(kFibonacciSpec, fibonacci_body);

}  // namespace kelvarin
