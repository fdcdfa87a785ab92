// The instruction sets the vector kernels are built for, and the questions they ask of the
// processor before they are chosen.
//
// Every vector kernel is compiled with __attribute__((target(KV_TARGET_X))) and chosen only
// where cpu_supports_target<KV_TARGET_X>(): the processor has every feature the string names.
// A target lets the compiler emit everything its features imply as well (GCC: avx2 brings
// avx, xsave and SSE up to 4.2, and sse4.2 brings popcnt and crc32; clang, which builds the
// sanitizer run: avx512f brings fma and f16c), so each string names that whole closure: a
// kernel built for "avx2" may hold popcnt, which a check on avx2 alone would let run where
// there is none.
// tests/binding/test_cpu_features.py holds each string against the compiler's own implications.
//
// The answers are read from the table the compiler's runtime fills when the library loads: no
// lazily made static, whose guard a fork could copy half-taken into a child while another
// thread sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The 256-bit kernels: the integer sort's four lanes, the edit distance's byte comparisons
// and strips, eight ChaCha blocks at once.
#define KV_TARGET_AVX2 "avx2,avx,xsave,sse4.2,sse4.1,ssse3,sse3,popcnt,crc32"
// The 512-bit kernels: the integer sort's eight lanes.
#define KV_TARGET_AVX512F "avx512f,fma,f16c," KV_TARGET_AVX2
// The 256-bit kernels again, with AVX-512's encodings of them: three-input bit logic in one
// instruction and twice the registers (the edit distance's strips).
#define KV_TARGET_AVX512VL "avx512vl," KV_TARGET_AVX512F

namespace kelvarin {

// The features a target string may name: X(enumerator, name in the string, name that
// __builtin_cpu_supports asks about). crc32 is an SSE4.2 instruction with no feature bit of
// its own.
#define KV_CPU_FEATURES(X)          \
    X(sse3, "sse3", "sse3")         \
    X(ssse3, "ssse3", "ssse3")      \
    X(sse4_1, "sse4.1", "sse4.1")   \
    X(sse4_2, "sse4.2", "sse4.2")   \
    X(crc32, "crc32", "sse4.2")     \
    X(popcnt, "popcnt", "popcnt")   \
    X(xsave, "xsave", "xsave")      \
    X(avx, "avx", "avx")            \
    X(avx2, "avx2", "avx2")         \
    X(avx512f, "avx512f", "avx512f")   \
    X(avx512vl, "avx512vl", "avx512vl") \
    X(fma, "fma", "fma")            \
    X(f16c, "f16c", "f16c")

#define KV_CPU_FEATURE_ENUMERATOR(id, name, builtin) id,
// `unknown` stands for any name not listed: no processor has it.
enum class CpuFeature : unsigned { KV_CPU_FEATURES(KV_CPU_FEATURE_ENUMERATOR) unknown };
#undef KV_CPU_FEATURE_ENUMERATOR

inline constexpr unsigned kCpuFeatureCount = static_cast<unsigned>(CpuFeature::unknown) + 1;

// Character by character: the library's searches and comparisons are not constant
// expressions under the sanitizers' instrumentation.
constexpr bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

constexpr CpuFeature cpu_feature_named(std::string_view name) {
#define KV_CPU_FEATURE_NAMED(id, text, builtin) \
    if (same_text(name, text)) return CpuFeature::id;
    KV_CPU_FEATURES(KV_CPU_FEATURE_NAMED)
#undef KV_CPU_FEATURE_NAMED
    return CpuFeature::unknown;
}

// Whether this processor has the feature; never for `unknown`.
inline bool cpu_supports(CpuFeature feature) {
    switch (feature) {
#define KV_CPU_FEATURE_ASKED(id, text, builtin) \
    case CpuFeature::id: return __builtin_cpu_supports(builtin);
        KV_CPU_FEATURES(KV_CPU_FEATURE_ASKED)
#undef KV_CPU_FEATURE_ASKED
        case CpuFeature::unknown: return false;
    }
    return false;
}

inline bool cpu_supports(std::string_view name) { return cpu_supports(cpu_feature_named(name)); }

struct CpuFeatureSet {
    std::uint32_t bits = 0;

    constexpr bool has(CpuFeature f) const { return (bits >> static_cast<unsigned>(f)) & 1u; }
};
static_assert(kCpuFeatureCount <= 32);

// The features of a comma-separated target string; an empty or unlisted name adds `unknown`.
constexpr CpuFeatureSet cpu_feature_set(std::string_view target) {
    CpuFeatureSet set;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != ',') continue;
        const auto f = static_cast<unsigned>(cpu_feature_named(target.substr(start, i - start)));
        set.bits |= std::uint32_t{1} << f;
        start = i + 1;
    }
    return set;
}

// Whether this processor has every feature of the set. Spelled out feature by feature, so a
// set known when compiling leaves only the tests it needs.
inline bool cpu_supports_all(CpuFeatureSet set) {
    if (set.has(CpuFeature::unknown)) return false;
#define KV_CPU_FEATURE_NEEDED(id, text, builtin) \
    if (set.has(CpuFeature::id) && !cpu_supports(CpuFeature::id)) return false;
    KV_CPU_FEATURES(KV_CPU_FEATURE_NEEDED)
#undef KV_CPU_FEATURE_NEEDED
    return true;
}

// Whether this processor can run code built with target(target).
inline bool cpu_supports_target(std::string_view target) { return cpu_supports_all(cpu_feature_set(target)); }

// A target string as a template argument, so the choice of a kernel parses its string when
// compiling and a name the table above lacks stops the build.
template <std::size_t N>
struct TargetString {
    char text[N];

    consteval TargetString(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <TargetString kTarget>
inline bool cpu_supports_target() {
    constexpr CpuFeatureSet set = cpu_feature_set(kTarget.view());
    static_assert(!set.has(CpuFeature::unknown), "a target names a feature the processor is never asked about");
    return cpu_supports_all(set);
}

}  // namespace kelvarin
