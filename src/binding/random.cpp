#include "binding/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "binding/cpu_features.hpp"
#include "binding/fault.hpp"
#include "binding/ziggurat_tables.hpp"

namespace kelvarin {
namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kChaChaConstants = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr int kChaChaDoubleRounds = 6;  // ChaCha12

// PCG32 (64-bit LCG state, XSH-RR output): the seed is the initial state.
constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kPcgIncrement = 11634580027462260723ULL;

// ---------------------------------------------------------------------------------------
// ChaCha block function, kLanes consecutive blocks at once. x[w] holds word w of every
// block, one block per vector lane, so each quarter-round step is one vector operation
// (4 lanes: SSE2; 8 lanes: AVX2); lane j is exactly the scalar block with counter + j.
// constexpr so that the compile-time checks below run this very code.

template <std::size_t kLanes>
struct LaneVector;
template <>
struct LaneVector<4> {
    typedef std::uint32_t type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<8> {
    typedef std::uint32_t type __attribute__((vector_size(32)));
};
template <std::size_t kLanes>
using LaneState = std::array<typename LaneVector<kLanes>::type, kChaChaBlockWords>;

// Vectors pass by reference only: by value, a 32-byte vector outside AVX2 code changes the ABI.
template <int n, class Vec>
[[gnu::always_inline]] constexpr void rotate_left(Vec& v) {
    v = (v << n) | (v >> (32 - n));
}

template <int a, int b, int c, int d, class State>
[[gnu::always_inline]] constexpr void quarter_round(State& x) {
    x[a] += x[b]; x[d] ^= x[a]; rotate_left<16>(x[d]);
    x[c] += x[d]; x[b] ^= x[c]; rotate_left<12>(x[b]);
    x[a] += x[b]; x[d] ^= x[a]; rotate_left<8>(x[d]);
    x[c] += x[d]; x[b] ^= x[c]; rotate_left<7>(x[b]);
}

// Lane j of a counter word: (counter + j) mod 2^64, shifted.
template <class Vec, std::size_t... j>
[[gnu::always_inline]] constexpr void set_counter_lanes(Vec& v, std::uint64_t counter, int shift,
                                                        std::index_sequence<j...>) {
    v = Vec{static_cast<std::uint32_t>((counter + j) >> shift)...};
}

// Lane j of a vector: clang reads no vector element in a constant expression (the checks
// below), a bit copy it does; at run time the plain subscript.
template <class Vec>
[[gnu::always_inline]] constexpr std::uint32_t lane(const Vec& v, std::size_t j) {
    if (std::is_constant_evaluated()) return std::bit_cast<std::array<std::uint32_t, sizeof(Vec) / 4>>(v)[j];
    return v[j];
}

// Blocks counter .. counter + kLanes - 1; out[b] receives blocks 4b .. 4b + 3.
template <std::size_t kLanes>
[[gnu::always_inline]] constexpr void chacha_blocks(const ChaChaKey& key, std::uint64_t counter,
                                                    std::uint64_t stream, int double_rounds,
                                                    std::array<ChaChaBuffer, kLanes / 4>& out) {
    using Vec = typename LaneVector<kLanes>::type;
    LaneState<kLanes> input{};
    for (std::size_t w = 0; w < 4; ++w) input[w] = Vec{} + kChaChaConstants[w];
    for (std::size_t w = 0; w < 8; ++w) input[4 + w] = Vec{} + key[w];
    set_counter_lanes(input[12], counter, 0, std::make_index_sequence<kLanes>{});
    set_counter_lanes(input[13], counter, 32, std::make_index_sequence<kLanes>{});
    input[14] = Vec{} + static_cast<std::uint32_t>(stream);
    input[15] = Vec{} + static_cast<std::uint32_t>(stream >> 32);
    LaneState<kLanes> x = input;
    for (int r = 0; r < double_rounds; ++r) {
        quarter_round<0, 4, 8, 12>(x);  // columns
        quarter_round<1, 5, 9, 13>(x);
        quarter_round<2, 6, 10, 14>(x);
        quarter_round<3, 7, 11, 15>(x);
        quarter_round<0, 5, 10, 15>(x);  // diagonals
        quarter_round<1, 6, 11, 12>(x);
        quarter_round<2, 7, 8, 13>(x);
        quarter_round<3, 4, 9, 14>(x);
    }
    for (std::size_t w = 0; w < kChaChaBlockWords; ++w) x[w] += input[w];
    for (std::size_t j = 0; j < kLanes; ++j)
        for (std::size_t w = 0; w < kChaChaBlockWords; ++w)
            out[j / 4][kChaChaBlockWords * (j % 4) + w] = lane(x[w], j);
}

// RFC 8439, 2.3.2: key 00 01 .. 1f, block count 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00,
// 20 rounds. Its words 12-15 are (1, 0x09000000, 0x4a000000, 0): our counter and stream.
template <std::size_t kLanes>
constexpr bool rfc8439_block_vector_matches() {
    ChaChaKey key{};
    for (std::uint32_t w = 0; w < 8; ++w) key[w] = 0x03020100u + 0x04040404u * w;
    std::array<ChaChaBuffer, kLanes / 4> out{};
    chacha_blocks<kLanes>(key, 0x0900000000000001ULL, 0x4a000000ULL, 10, out);
    constexpr std::uint32_t expected[16] = {
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
        0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2,
    };
    for (std::size_t w = 0; w < 16; ++w)
        if (out[0][w] != expected[w]) return false;
    return true;
}
static_assert(rfc8439_block_vector_matches<4>(), "ChaCha block function disagrees with RFC 8439");
static_assert(rfc8439_block_vector_matches<8>(), "ChaCha block function disagrees with RFC 8439");

// Every lane j must be the block with counter + j, the carry into word 13 and the wrap at
// 2^64 included: a one-block-later start reproduces it in lane 0 of the four-lane code.
template <std::size_t kLanes>
constexpr bool lanes_are_consecutive_blocks(std::uint64_t counter) {
    ChaChaKey key{};
    for (std::uint32_t w = 0; w < 8; ++w) key[w] = 0x9e3779b9u * (w + 1);
    std::array<ChaChaBuffer, kLanes / 4> many{};
    chacha_blocks<kLanes>(key, counter, 0, kChaChaDoubleRounds, many);
    for (std::uint64_t j = 0; j < kLanes; ++j) {
        std::array<ChaChaBuffer, 1> one{};
        chacha_blocks<4>(key, counter + j, 0, kChaChaDoubleRounds, one);
        for (std::size_t w = 0; w < kChaChaBlockWords; ++w)
            if (one[0][w] != many[j / 4][kChaChaBlockWords * (j % 4) + w]) return false;
    }
    return true;
}
static_assert(lanes_are_consecutive_blocks<4>(0x00000000FFFFFFFEULL));
static_assert(lanes_are_consecutive_blocks<4>(0xFFFFFFFFFFFFFFFEULL));
static_assert(lanes_are_consecutive_blocks<8>(0x00000000FFFFFFFCULL));
static_assert(lanes_are_consecutive_blocks<8>(0xFFFFFFFFFFFFFFFCULL));

void four_blocks(const ChaChaKey& key, std::uint64_t counter, std::array<ChaChaBuffer, 1>& out) {
    chacha_blocks<4>(key, counter, 0, kChaChaDoubleRounds, out);
}

__attribute__((target(KV_TARGET_AVX2))) void eight_blocks_avx2(const ChaChaKey& key, std::uint64_t counter,
                                                               std::array<ChaChaBuffer, 2>& out) {
    chacha_blocks<8>(key, counter, 0, kChaChaDoubleRounds, out);
}

static_assert(NORMAL_ZIG_X[1] == kNormalZigR && NORMAL_ZIG_X[kNormalZigLayers] == 0.0 &&
              NORMAL_ZIG_F[kNormalZigLayers] == 1.0);

// ---------------------------------------------------------------------------------------
// OS entropy, thread-local generators and fork().

// Bumped in the child after every fork(); a generator keyed in an older generation
// rekeys before its next draw, so a child never repeats its parent's values.
std::atomic<std::uint64_t> g_fork_generation{0};

extern "C" void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

constexpr const char* kFirstKeyFailure = "could not initialise the per-thread random generator: ";
constexpr const char* kRekeyFailure = "Reseeding RNG failed: ";

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// 32 bytes from the OS entropy source as eight little-endian words.
ChaChaKey entropy_key(const char* failure_prefix) {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (r < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            fault(failure_prefix + os_error_text(err));
        }
        got += static_cast<std::size_t>(r);
    }
    ChaChaKey key{};
    for (std::size_t w = 0; w < key.size(); ++w)
        key[w] = std::uint32_t{bytes[4 * w]} | (std::uint32_t{bytes[4 * w + 1]} << 8) |
                 (std::uint32_t{bytes[4 * w + 2]} << 16) | (std::uint32_t{bytes[4 * w + 3]} << 24);
    return key;
}

// ---------------------------------------------------------------------------------------
// Samplers.

// Marsaglia's tail beyond R, drawn from logarithms of open uniforms; its sign follows u.
template <class Rng>
double normal_tail(Rng& rng, double u) {
    double t;
    for (;;) {
        const double a = open_unit(rng);
        const double c = open_unit(rng);
        t = std::log(a) / kNormalZigR;
        const double y = std::log(c) * (-2.0);
        if (!(t * t > y)) break;
    }
    return u < 0.0 ? t - kNormalZigR : kNormalZigR - t;
}

// The ziggurat's point for output b: its layer, u in [-1, 1) and x = X[layer] * u. The
// operation order is part of the result: keep it as written.
struct ZigguratPoint {
    std::size_t layer;
    double u;
    double x;
};
[[gnu::always_inline]] inline ZigguratPoint ziggurat_point(std::uint64_t b) {
    const std::size_t i = b & 0xFF;
    const double u = std::bit_cast<double>((b >> 12) | 0x4000000000000000ULL) + (-3.0);
    return {i, u, NORMAL_ZIG_X[i] * u};
}

// Steps 1-4 for output b: true (x set) when the point falls inside the rectangle of its layer.
[[gnu::always_inline]] inline bool ziggurat_rectangle(std::uint64_t b, double& x) {
    const ZigguratPoint p = ziggurat_point(b);
    x = p.x;
    return NORMAL_ZIG_X[p.layer + 1] > std::fabs(p.x);
}

// Steps 5-7, once output b has missed its rectangle: the tail for the base layer, else
// the wedge test, else a new output from step 1.
template <class Rng>
double ziggurat_beyond_rectangle(Rng& rng, std::uint64_t b) {
    for (;;) {
        const auto [i, u, x] = ziggurat_point(b);
        if (i == 0) return normal_tail(rng, u);
        const double w = uniform_unit(rng);
        const double q = ((NORMAL_ZIG_F[i] - NORMAL_ZIG_F[i + 1]) * w) + NORMAL_ZIG_F[i + 1];
        if (std::exp((x * x) * (-0.5)) > q) return x;
        b = rng.next_u64();
        double y;
        if (ziggurat_rectangle(b, y)) return y;
    }
}

template <class Rng>
void fill_uniform_with(Rng& rng, std::span<double> out) {
    double* next = out.data();
    for_each_uniform_unit(rng, out.size(), [&](double u) { *next++ = u; });
}

template <class Rng>
void fill_normal_with(Rng& rng, std::span<double> out) {
    double* next = out.data();
    rng.generate_items(
        out.size(),
        [&](std::uint64_t b) {
            double x;
            if (!ziggurat_rectangle(b, x)) return false;
            *next++ = x;
            return true;
        },
        [&](std::uint64_t b) { *next++ = ziggurat_beyond_rectangle(rng, b); });
}

}  // namespace

void chacha_refill(ChaChaStream& stream) {
    if (stream.spare_ready) {
        stream.buffer = stream.spare;
        stream.spare_ready = false;
    } else if (cpu_supports_target<KV_TARGET_AVX2>()) {
        std::array<ChaChaBuffer, 2> out;
        eight_blocks_avx2(stream.key, stream.counter, out);
        stream.buffer = out[0];
        stream.spare = out[1];
        stream.spare_ready = true;
    } else {
        std::array<ChaChaBuffer, 1> out;
        four_blocks(stream.key, stream.counter, out);
        stream.buffer = out[0];
    }
    stream.counter += kChaChaBlocksPerRefill;
}

void chacha_rekey(ChaChaStream& stream, const ChaChaKey& key) {
    stream.key = key;
    stream.counter = 0;
    stream.index = kChaChaBufferWords;
    stream.spare_ready = false;
}

SeededRng::SeededRng(std::uint64_t seed) noexcept {
    std::uint64_t s = seed;
    for (std::uint32_t& word : m_stream.key) {
        s = s * kPcgMultiplier + kPcgIncrement;  // advance, then output
        const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        word = std::rotr(xorshifted, static_cast<int>(s >> 59));
    }
}

void PerThreadRng::rekey(const char* failure_prefix) {
    chacha_rekey(m_stream, entropy_key(failure_prefix));  // buffered words belong to the old key
    m_budget = kRekeyThreshold;
}

void PerThreadRng::refill() {
    constexpr auto kRefillBytes = static_cast<std::int64_t>(kChaChaBufferWords * sizeof(std::uint32_t));
    // The buffer is spent, so a new key loses nothing; next_u64 sets the index after this refill.
    if (m_budget <= 0) rekey(kRekeyFailure);
    m_budget -= kRefillBytes;
    chacha_refill(m_stream);
}

// Under the interpreter lock, at module initialisation: set once, before any draw.
bool g_random_fork_handler_registered = false;

void register_random_fork_handler() {
    if (g_random_fork_handler_registered) return;
    const int rc = pthread_atfork(nullptr, nullptr, &on_fork_child);
    if (rc != 0) fault(kFirstKeyFailure + os_error_text(rc));
    g_random_fork_handler_registered = true;
}

PerThreadRng& current_thread_rng() {
    thread_local std::unique_ptr<PerThreadRng> t_rng;
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (!t_rng) [[unlikely]] {
        std::unique_ptr<PerThreadRng> rng(new PerThreadRng());
        rng->rekey(kFirstKeyFailure);
        rng->m_fork_generation = generation;
        t_rng = std::move(rng);
    } else if (t_rng->m_fork_generation != generation) [[unlikely]] {
        t_rng->rekey(kRekeyFailure);
        t_rng->m_fork_generation = generation;
    }
    return *t_rng;
}

void fill_uniform_unit(SeededRng& rng, std::span<double> out) { fill_uniform_with(rng, out); }
void fill_uniform_unit(PerThreadRng& rng, std::span<double> out) { fill_uniform_with(rng, out); }
void fill_standard_normal(SeededRng& rng, std::span<double> out) { fill_normal_with(rng, out); }
void fill_standard_normal(PerThreadRng& rng, std::span<double> out) { fill_normal_with(rng, out); }

}  // namespace kelvarin
