#pragma once

#include <cstdint>
#include <vector>

#include "binding/trampoline.hpp"

namespace kelvarin {

// Kernels (no Python).
std::int64_t gcd_kernel(std::int64_t a, std::int64_t b);
std::int64_t lcm_kernel(std::int64_t a, std::int64_t b);
std::uint64_t mod_pow_kernel(std::uint64_t base, std::uint64_t exp, std::uint64_t modulus);
bool is_prime_kernel(std::uint64_t n);
std::vector<std::uint64_t> sieve_kernel(std::uint64_t limit);
std::uint64_t fibonacci_kernel(std::uint64_t n);

// Bodies.
CallOutcome gcd_body(const FastCallArgs& call);
CallOutcome lcm_body(const FastCallArgs& call);
CallOutcome mod_pow_body(const FastCallArgs& call);
CallOutcome is_prime_body(const FastCallArgs& call);
CallOutcome sieve_body(const FastCallArgs& call);
CallOutcome fibonacci_body(const FastCallArgs& call);

}  // namespace kelvarin
