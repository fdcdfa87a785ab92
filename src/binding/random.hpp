// The module's random generators and samplers, shared by dropout and Tensor.rand/randn.
//
// Both generators run the ChaCha block function with 12 rounds (RFC 8439's block with
// 12 rounds instead of 20, a 64-bit block counter in words 12-13 and a 64-bit stream
// number, always 0, in words 14-15). A refill computes four consecutive blocks into a
// 64-word buffer; a 64-bit output is two consecutive buffer words, low first, and an
// output may straddle a refill.
//
// - SeededRng: keyed from a 64-bit seed by eight PCG32 steps; lives for one fill, so equal
//   seeds give equal outputs, bit for bit, on any machine and any worker count.
// - PerThreadRng: one per OS thread, keyed from the OS entropy source, rekeyed after every
//   64 KiB of output and, in a child process, on its first use after fork(). Reachable
//   from its own thread only, so it takes no lock.
//
// Pure C++: no Python here.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvarin {

inline constexpr std::size_t kChaChaBlockWords = 16;
inline constexpr std::size_t kChaChaBlocksPerRefill = 4;
inline constexpr std::size_t kChaChaBufferWords = kChaChaBlockWords * kChaChaBlocksPerRefill;

using ChaChaKey = std::array<std::uint32_t, 8>;
using ChaChaBuffer = std::array<std::uint32_t, kChaChaBufferWords>;

// Key, block counter and buffer of one ChaCha12 stream (stream number 0).
struct ChaChaStream {
    ChaChaKey key{};
    std::uint64_t counter = 0;  // counter of the next block to compute
    ChaChaBuffer buffer{};
    std::uint32_t index = kChaChaBufferWords;  // next unread word; 64 = empty
    // Where the processor runs eight blocks as fast as four (AVX2), a refill computes the
    // next refill's blocks too and keeps them here; the words served are the same.
    bool spare_ready = false;
    ChaChaBuffer spare{};
};

// Fills the buffer with blocks counter .. counter + 3 (mod 2^64) and advances the counter by 4.
void chacha_refill(ChaChaStream& stream);
// A new key: counter 0, buffer empty, nothing computed ahead.
void chacha_rekey(ChaChaStream& stream, const ChaChaKey& key);

namespace detail {
// The 64-bit output rule; `refill` is the generator's own refill.
template <class Refill>
inline std::uint64_t next_u64_from(ChaChaStream& s, Refill&& refill) {
    const std::uint32_t i = s.index;
    if (i < kChaChaBufferWords - 1) [[likely]] {
        s.index = i + 2;
        return std::uint64_t{s.buffer[i]} | (std::uint64_t{s.buffer[i + 1]} << 32);
    }
    if (i == kChaChaBufferWords - 1) {
        const std::uint64_t low = s.buffer[kChaChaBufferWords - 1];
        refill();
        s.index = 1;
        return low | (std::uint64_t{s.buffer[0]} << 32);
    }
    refill();
    s.index = 2;
    return std::uint64_t{s.buffer[0]} | (std::uint64_t{s.buffer[1]} << 32);
}

// sink(output) for the next `count` 64-bit outputs, exactly those of `count` calls of
// next_u64_from, but read straight from the buffer so the index stays in a register.
template <class Refill, class Sink>
inline void generate_u64s_from(ChaChaStream& s, std::size_t count, Refill&& refill, Sink&& sink) {
    while (count != 0) {
        if (s.index >= kChaChaBufferWords - 1) {
            sink(next_u64_from(s, refill));
            --count;
            continue;
        }
        const std::size_t available = (kChaChaBufferWords - s.index) / 2;
        const std::size_t take = available < count ? available : count;
        const std::uint32_t* words = s.buffer.data() + s.index;
        for (std::size_t k = 0; k < take; ++k)
            sink(std::uint64_t{words[2 * k]} | (std::uint64_t{words[2 * k + 1]} << 32));
        s.index += static_cast<std::uint32_t>(2 * take);
        count -= take;
    }
}

// `count` items, each started by one output b: fast(b) finishes the item or returns false,
// and then slow(b) finishes it, drawing any further outputs through next_u64. The outputs
// are consumed exactly as by items drawn one next_u64 at a time; only the fast path reads
// the buffer with the index kept in a register.
template <class Refill, class Fast, class Slow>
inline void generate_items_from(ChaChaStream& s, std::size_t count, Refill&& refill, Fast&& fast, Slow&& slow) {
    while (count != 0) {
        std::uint32_t i = s.index;
        if (i >= kChaChaBufferWords - 1) {
            const std::uint64_t b = next_u64_from(s, refill);
            --count;
            if (!fast(b)) slow(b);
            continue;
        }
        const std::uint32_t* words = s.buffer.data();
        for (; i < kChaChaBufferWords - 1 && count != 0; --count) {
            const std::uint64_t b = std::uint64_t{words[i]} | (std::uint64_t{words[i + 1]} << 32);
            i += 2;
            if (!fast(b)) [[unlikely]] {
                s.index = i;
                slow(b);
                i = s.index;
            }
        }
        s.index = i;
    }
}
}  // namespace detail

class SeededRng {
public:
    // new_seeded_rng: the key is the PCG32 expansion of `seed`; counter 0, buffer empty.
    explicit SeededRng(std::uint64_t seed) noexcept;
    std::uint64_t next_u64() {
        return detail::next_u64_from(m_stream, [this] { chacha_refill(m_stream); });
    }
    // sink(next_u64()) `count` times, faster.
    template <class Sink>
    void generate(std::size_t count, Sink&& sink) {
        detail::generate_u64s_from(m_stream, count, [this] { chacha_refill(m_stream); }, sink);
    }
    template <class Fast, class Slow>
    void generate_items(std::size_t count, Fast&& fast, Slow&& slow) {
        detail::generate_items_from(m_stream, count, [this] { chacha_refill(m_stream); }, fast, slow);
    }

private:
    ChaChaStream m_stream;
};

inline SeededRng new_seeded_rng(std::uint64_t seed) noexcept { return SeededRng(seed); }

class PerThreadRng {
public:
    std::uint64_t next_u64() {
        return detail::next_u64_from(m_stream, [this] { refill(); });
    }
    template <class Sink>
    void generate(std::size_t count, Sink&& sink) {
        detail::generate_u64s_from(m_stream, count, [this] { refill(); }, sink);
    }
    template <class Fast, class Slow>
    void generate_items(std::size_t count, Fast&& fast, Slow&& slow) {
        detail::generate_items_from(m_stream, count, [this] { refill(); }, fast, slow);
    }

private:
    friend PerThreadRng& current_thread_rng();
    static constexpr std::int64_t kRekeyThreshold = 65536;  // bytes of output per key

    PerThreadRng() = default;
    void refill();
    void rekey(const char* failure_prefix);

    ChaChaStream m_stream;
    std::int64_t m_budget = kRekeyThreshold;  // output bytes left before a new key
    std::uint64_t m_fork_generation = 0;      // fork count of the process the key was drawn in
};

// Registers the handler that makes a forked child's generators rekey. Module initialisation
// calls it with the interpreter lock held, before any draw, so no worker is ever inside the
// thread library's handler list when Python forks; later calls do nothing.
void register_random_fork_handler();

// The calling thread's generator, made (keyed from the OS) on its first use in the thread
// and released when the thread ends. An entropy failure is an internal fault.
PerThreadRng& current_thread_rng();

// (top 53 bits) * 2^-53: a multiple of 2^-53 in [0, 1).
inline double uniform_unit_from_bits(std::uint64_t b) { return static_cast<double>(b >> 11) * 0x1.0p-53; }

template <class Rng>
inline double uniform_unit(Rng& rng) {
    return uniform_unit_from_bits(rng.next_u64());
}

// f(uniform_unit(rng)) `count` times, in order.
template <class Rng, class F>
inline void for_each_uniform_unit(Rng& rng, std::size_t count, F&& f) {
    rng.generate(count, [&](std::uint64_t b) { f(uniform_unit_from_bits(b)); });
}

// k * 2^-52 + 2^-53 for k in [0, 2^52): never 0 or 1, so its logarithm is finite.
template <class Rng>
inline double open_unit(Rng& rng) {
    const double one_to_two = std::bit_cast<double>((rng.next_u64() >> 12) | 0x3FF0000000000000ULL);
    return one_to_two + (-(1.0 - 0x1.0p-53));
}

// out[i] = the sampler's next value, i in increasing order; the normal one is the 256-layer
// ziggurat (tables in ziggurat_tables.hpp). The uniform values are exact functions of the
// outputs; the ziggurat's wedge and tail take the C library's exp and log, whose code is
// chosen by processor, so a rare normal value can differ in its last bit between machines.
void fill_uniform_unit(SeededRng& rng, std::span<double> out);
void fill_uniform_unit(PerThreadRng& rng, std::span<double> out);
void fill_standard_normal(SeededRng& rng, std::span<double> out);
void fill_standard_normal(PerThreadRng& rng, std::span<double> out);

}  // namespace kelvarin
