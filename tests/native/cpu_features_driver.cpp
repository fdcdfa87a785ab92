// Holds the check of every kernel target to the names its string holds:
// - every name of every target is one the processor is asked about, and the set the check
//   parses from a string has exactly the string's names;
// - each target's check, in the form the kernels' choices call it, answers the conjunction of
//   the processor's answers for its names, and the integer sort's paths are available exactly
//   where their target's check says so;
// - a name nobody lists, or an empty one, is never supported.
// Prints "feature <name> <0|1>" per listed feature and "target <macro> <string> <0|1>" per
// target, then "ok <targets>", or FAIL lines and exits with 1. Built by the test_drivers target,
// run by tests/binding/test_cpu_features.py, on this processor and on emulated ones.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "binding/cpu_features.hpp"
#include "lib/integer_sort_kernels.hpp"

using kelvarin::CpuFeature;
using kelvarin::IntegerSortPath;

namespace {

struct Target {
    const char* macro;
    std::string_view text;
    bool (*check)();
};

// Every KV_TARGET_ of binding/cpu_features.hpp (the test compares this list with the header).
const Target kTargets[] = {
    {"KV_TARGET_AVX2", KV_TARGET_AVX2, [] { return kelvarin::cpu_supports_target<KV_TARGET_AVX2>(); }},
    {"KV_TARGET_AVX512F", KV_TARGET_AVX512F, [] { return kelvarin::cpu_supports_target<KV_TARGET_AVX512F>(); }},
    {"KV_TARGET_AVX512VL", KV_TARGET_AVX512VL, [] { return kelvarin::cpu_supports_target<KV_TARGET_AVX512VL>(); }},
};

#define KV_FEATURE_NAME(id, text, builtin) text,
constexpr const char* kListedNames[] = {KV_CPU_FEATURES(KV_FEATURE_NAME)};
#undef KV_FEATURE_NAME

std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    std::string name;
    for (const char c : text) {
        if (c == ',') {
            names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    names.push_back(name);
    return names;
}

bool failed = false;

void fail(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    failed = true;
}

void check_target(const Target& t) {
    const std::vector<std::string> names = split_names(t.text);
    kelvarin::CpuFeatureSet expected;
    bool all = true;
    for (const std::string& name : names) {
        const CpuFeature f = kelvarin::cpu_feature_named(name);
        if (f == CpuFeature::unknown) fail(std::string(t.macro) + " names \"" + name + "\", which is not listed");
        expected.bits |= std::uint32_t{1} << static_cast<unsigned>(f);
        all = all && kelvarin::cpu_supports(name);
    }
    if (kelvarin::cpu_feature_set(t.text).bits != expected.bits) fail(std::string(t.macro) + ": parsed set differs");
    const bool check = t.check();
    if (check != all) fail(std::string(t.macro) + ": check " + std::to_string(check) + ", names " + std::to_string(all));
    if (kelvarin::cpu_supports_target(t.text) != check) fail(std::string(t.macro) + ": run-time parse differs");
    std::printf("target %s %.*s %d\n", t.macro, static_cast<int>(t.text.size()), t.text.data(), check ? 1 : 0);
}

}  // namespace

int main() {
    for (const char* name : kListedNames) {
        if (kelvarin::cpu_feature_named(name) == CpuFeature::unknown) fail(std::string("lookup of ") + name);
        std::printf("feature %s %d\n", name, kelvarin::cpu_supports(name) ? 1 : 0);
    }
    for (const Target& t : kTargets) check_target(t);

    for (const char* odd : {"", "no-such-feature", "avx2,no-such-feature", "sse3,", ",sse3", "AVX2", "avx2 "}) {
        if (kelvarin::cpu_supports_target(odd)) fail(std::string("supported: \"") + odd + "\"");
    }
    if (kelvarin::cpu_supports("no-such-feature") || kelvarin::cpu_supports(CpuFeature::unknown))
        fail("an unlisted feature supported");

    const bool avx2 = kTargets[0].check();
    const bool avx512 = kTargets[1].check();
    if (kelvarin::integer_sort_path_available(IntegerSortPath::avx2) != avx2) fail("integer sort avx2 path");
    if (kelvarin::integer_sort_path_available(IntegerSortPath::avx512) != avx512) fail("integer sort avx512 path");
    const IntegerSortPath best = avx512 ? IntegerSortPath::avx512 : avx2 ? IntegerSortPath::avx2 : IntegerSortPath::scalar;
    if (kelvarin::best_integer_sort_path() != best) fail("integer sort best path");

    if (failed) return 1;
    std::printf("ok %zu\n", std::size(kTargets));
    return 0;
}
