#pragma once

#include <cstdint>
#include <vector>

#include "binding/trampoline.hpp"

namespace kelvarin {

struct ArgumentSpec;

// Kernels (no Python).
std::int64_t gcd_kernel(std::int64_t a, std::int64_t b);
std::int64_t lcm_kernel(std::int64_t a, std::int64_t b);
std::uint64_t mod_pow_kernel(std::uint64_t base, std::uint64_t exp, std::uint64_t modulus);
bool is_prime_kernel(std::uint64_t n);
std::vector<std::uint64_t> sieve_kernel(std::uint64_t limit);
std::uint64_t fibonacci_kernel(std::uint64_t n);

// Bodies.
extern const ArgumentSpec kGcdSpec;
CallOutcome gcd_body(const FastCallArgs& call);
extern const ArgumentSpec kLcmSpec;
CallOutcome lcm_body(const FastCallArgs& call);
extern const ArgumentSpec kModPowSpec;
CallOutcome mod_pow_body(const FastCallArgs& call);
extern const ArgumentSpec kIsPrimeSpec;
CallOutcome is_prime_body(const FastCallArgs& call);
extern const ArgumentSpec kSieveSpec;
CallOutcome sieve_body(const FastCallArgs& call);
extern const ArgumentSpec kFibonacciSpec;
CallOutcome fibonacci_body(const FastCallArgs& call);

}  // namespace kelvarin
