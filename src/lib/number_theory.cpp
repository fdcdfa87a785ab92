/*
 * Number functions on 64-bit integers. Each body binds its arguments by its spec, converts them to
 * int64 or uint64, calls a kernel with no Python in it, and wraps the result. mul_mod and pow_mod
 * do modular arithmetic through a 128-bit product, for mod_pow and for the Miller-Rabin test in
 * is_prime. gcd and lcm work on signed values with wrapping absolute values, fibonacci works
 * modulo 2^64 by fast doubling, and only sieve runs outside the interpreter lock.
 */
#include "lib/number_theory.hpp"

#include <limits>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/sequences.hpp"

namespace kelvarin {
namespace {

// Exact 128-bit product reduced modulo m (m > 0): never wraps.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    // Both factors are below 2^64, so the product is below 2^128 and exact, and the remainder is
    // below m.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) % m);
}

// Square-and-multiply from the lowest bit; m > 1.
std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
    // Example b=3, e=5, m=7: r=3, b=2; then b=4; then r=12%7=5, and 5 is returned, which is 243
    // mod 7.
    std::uint64_t r = 1;
    while (true) {
        if (e & 1) r = mul_mod(r, b, m);
        b = mul_mod(b, b, m);
        e >>= 1;
        if (e == 0) return r;
    }
}

// (F(k), F(k+1)) modulo 2^64 by fast doubling; depth is the bit length of k.
std::pair<std::uint64_t, std::uint64_t> fibonacci_pair(std::uint64_t k) {
    if (k == 0) return {0, 1};
    auto [a, b] = fibonacci_pair(k >> 1);
    // F(2j)=F(j)(2F(j+1)-F(j)) and F(2j+1)=F(j)^2+F(j+1)^2; unsigned wrapping keeps each step
    // correct modulo 2^64. Example k=5: (1,1) for 1, (1,2) for 2, then c=3, e=5, so the pair is
    // (5,8).
    const std::uint64_t c = a * (2 * b - a);
    const std::uint64_t e = a * a + b * b;
    if (k & 1) return {e, c + e};
    return {c, e};
}

constexpr Parameter kParamsAB[] = {{"a"}, {"b"}};
constexpr Parameter kParamsModPow[] = {{"base"}, {"exp"}, {"modulus"}};
constexpr Parameter kParamsN[] = {{"n"}};
constexpr Parameter kParamsLimit[] = {{"limit"}};

}  // namespace

constexpr ArgumentSpec kGcdSpec{"gcd", kParamsAB};
constexpr ArgumentSpec kLcmSpec{"lcm", kParamsAB};
constexpr ArgumentSpec kModPowSpec{"mod_pow", kParamsModPow};
constexpr ArgumentSpec kIsPrimeSpec{"is_prime", kParamsN};
constexpr ArgumentSpec kSieveSpec{"sieve", kParamsLimit};
constexpr ArgumentSpec kFibonacciSpec{"fibonacci", kParamsN};

// |a| wraps, so the chain involving -2^63 may end negative. No remainder here divides
// -2^63 by -1: that would need y == -1, which only a previous remainder can produce, and
// then x is |previous y| != -2^63.
std::int64_t gcd_kernel(std::int64_t a, std::int64_t b) {
    std::int64_t x = wrapping_abs(a);
    std::int64_t y = wrapping_abs(b);
    while (y != 0) {
        const std::int64_t r = checked_rem(x, y);
        x = y;
        y = r;
    }
    return x;
}

// Division before multiplication, with the signed arguments: part of the result.
std::int64_t lcm_kernel(std::int64_t a, std::int64_t b) {
    // A zero returns 0 before gcd, which is zero only when both are, and would then be the
    // divisor.
    if (a == 0 || b == 0) return 0;
    const std::int64_t g = gcd_kernel(a, b);
    // Example a=-4, b=6: g=2, q=-2, q*b=-12, so the result is 12.
    const std::int64_t q = checked_div(a, g);
    return wrapping_abs(wrapping_mul(q, b));
}

std::uint64_t mod_pow_kernel(std::uint64_t base, std::uint64_t exp, std::uint64_t modulus) {
    // Every value is 0 modulo 1, so this comes before the exp check that would give 1.
    if (modulus == 1) return 0;
    const std::uint64_t b = checked_rem(base, modulus);
    // So 0^0 gives 1.
    if (exp == 0) return 1;
    return pow_mod(b, exp, modulus);
}

// Deterministic Miller-Rabin: the first twelve prime bases are exact below 2^64.
bool is_prime_kernel(std::uint64_t n) {
    if (n < 2) return false;
    if (n == 2) return true;
    if (n % 2 == 0) return false;
    constexpr std::uint64_t kSmall[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (std::uint64_t p : kSmall) {
        if (n == p) return true;
        if (n % p == 0) return false;
    }
    // Writes n-1 as d*2^s with d odd; for n=41, 40=5*8, so d=5 and s=3.
    std::uint64_t d = n - 1;
    unsigned s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    constexpr std::uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    // The trial divisions leave n odd and at least 41, so every base is below n.
    for (std::uint64_t a : kBases) {
        std::uint64_t x = pow_mod(a, d, n);
        // Either value means this base does not show n composite.
        if (x == 1 || x == n - 1) continue;
        bool witness_passed = false;
        // Squares at most s-1 more times looking for n-1; without it, the base proves n composite.
        for (unsigned i = 1; i < s; ++i) {
            x = mul_mod(x, x, n);
            if (x == n - 1) {
                witness_passed = true;
                break;
            }
        }
        if (!witness_passed) return false;
    }
    return true;
}

std::vector<std::uint64_t> sieve_kernel(std::uint64_t limit) {
    std::vector<std::uint64_t> primes;
    if (limit < 2) return primes;
    // Limits from 2^63-1 up are refused before the flag vector of limit+1 bytes is made.
    if (limit >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fault_capacity_overflow();
    std::vector<unsigned char> composite(static_cast<std::size_t>(limit) + 1, 0);
    // Marking starts at d*d because smaller multiples of d have a smaller prime factor and are
    // marked already.
    for (std::uint64_t d = 2; d <= limit; ++d) {
        if (composite[d]) continue;
        primes.push_back(d);
        // The square is compared exactly: above 2^32 it exceeds every possible limit.
        if (d <= 0xFFFFFFFFu && d * d <= limit)
            for (std::uint64_t m = d * d; m <= limit; m += d) composite[m] = 1;
    }
    return primes;
}

// F(0)=0 and F(1)=1, so fibonacci(5) is 5; larger results wrap modulo 2^64.
std::uint64_t fibonacci_kernel(std::uint64_t n) { return fibonacci_pair(n).first; }

CallOutcome gcd_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kGcdSpec, call));
    KV_TRY(a, args.convert(0, extract_int64));
    KV_TRY(b, args.convert(1, extract_int64));
    return int64_result(gcd_kernel(a, b));
}

CallOutcome lcm_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kLcmSpec, call));
    KV_TRY(a, args.convert(0, extract_int64));
    KV_TRY(b, args.convert(1, extract_int64));
    return int64_result(lcm_kernel(a, b));
}

CallOutcome mod_pow_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kModPowSpec, call));
    KV_TRY(base, args.convert(0, extract_uint64));
    KV_TRY(exp, args.convert(1, extract_uint64));
    KV_TRY(modulus, args.convert(2, extract_uint64));
    return uint64_result(mod_pow_kernel(base, exp, modulus));
}

CallOutcome is_prime_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kIsPrimeSpec, call));
    KV_TRY(n, args.convert(0, extract_uint64));
    return bool_result(is_prime_kernel(n));
}

CallOutcome sieve_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kSieveSpec, call));
    KV_TRY(limit, args.convert(0, extract_uint64));
    // Only the kernel runs without the interpreter lock; the Python list is built after it
    // returns.
    std::vector<std::uint64_t> primes = without_gil([&] { return sieve_kernel(limit); });
    return uint64s_to_list(primes);
}

CallOutcome fibonacci_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kFibonacciSpec, call));
    KV_TRY(n, args.convert(0, extract_uint64));
    return uint64_result(fibonacci_kernel(n));
}

}  // namespace kelvarin
