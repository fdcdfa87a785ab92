// Runs every edit-distance kernel, the AVX2 ones included where the processor has them, on a
// seeded table of string pairs and compares each result with the two-row programme.
// Lengths sit around every multiple of 64 (word edges) and 256 (strip edges) up to five
// strips, so one strip, pairs of strips and a pair followed by a lone strip all run, with
// related pairs (few edits: a narrow band) and unrelated ones (a wide band).
// Then long pairs against explicit limits: distances at each band the chooser can take and
// one either side, and edits clustered at the start, middle or end, one long insertion,
// prefix and suffix pairs and unrelated pairs. Then the chooser's scans in both builds: the
// best stretch of a text for each of a batch of short patterns, and the shared prefix and
// suffix.
// Built by the test_drivers target, run by test_levenshtein_kernels.py; prints
// "ok <cases> avx2=<0|1>" or the first mismatch. With `memory KERNEL` it runs that kernel
// once on a 30 MB text against a 200-byte pattern, and with `memory KERNEL band` on two
// 8 MB strings 20 edits apart under a limit of 64, and prints "grew <KiB> distance <d>",
// the growth of the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/levenshtein_kernels.hpp"

namespace {

std::uint64_t two_row(std::string_view longer, std::string_view shorter) {
    const std::size_t m = shorter.size();
    std::vector<std::uint64_t> prev(m + 1), curr(m + 1);
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= longer.size(); ++i) {
        curr[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::uint64_t cost = longer[i - 1] == shorter[j - 1] ? 0 : 1;
            curr[j] = std::min({prev[j - 1] + cost, curr[j - 1] + 1, prev[j] + 1});
        }
        prev.swap(curr);
    }
    return prev[m];
}

std::string random_text(std::mt19937_64& gen, std::string_view alphabet, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = alphabet[gen() % alphabet.size()];
    return s;
}

// `edits` random substitutions, insertions and deletions, then cut or padded to length n.
std::string mutated(std::mt19937_64& gen, std::string s, std::string_view alphabet, std::size_t edits,
                    std::size_t n) {
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = s.empty() ? 0 : gen() % s.size();
        switch (gen() % 3) {
            case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[gen() % alphabet.size()]); break;
            case 1: if (!s.empty()) s.erase(at, 1); break;
            default: if (!s.empty()) s[at] = alphabet[gen() % alphabet.size()]; break;
        }
    }
    while (s.size() < n) s.push_back(alphabet[gen() % alphabet.size()]);
    s.resize(n);
    return s;
}

struct Kernel {
    const char* name;
    std::uint64_t (*run)(std::string_view, std::string_view);
    std::size_t max_pattern;
    bool avx2;
    bool avx512vl = false;
};

struct BandKernel {
    const char* name;
    kelvarin::BandResult (*run)(std::string_view, std::string_view, std::uint64_t);
    bool avx2;
    bool avx512vl = false;
};
using kelvarin::WavefrontBuild;
kelvarin::BandResult wavefront_avx2(std::string_view t, std::string_view p, std::uint64_t limit) {
    return kelvarin::levenshtein_myers_wavefront_built(WavefrontBuild::avx2, t, p, limit);
}
kelvarin::BandResult wavefront_avx512vl(std::string_view t, std::string_view p, std::uint64_t limit) {
    return kelvarin::levenshtein_myers_wavefront_built(WavefrontBuild::avx512vl, t, p, limit);
}
const BandKernel band_kernels[] = {
    {"blocked", kelvarin::levenshtein_myers_blocked, false},
    {"wavefront", wavefront_avx2, true},
    {"wavefront_avx512vl", wavefront_avx512vl, true, true},
};
const bool g_avx512vl = kelvarin::cpu_supports_target<KV_TARGET_AVX512VL>();

// a with `subs` bytes replaced by 'X' and `ins` 'X's inserted, at distinct places within
// [from, to). a is lower-case letters, so every X costs an edit of its own and the distance
// is exactly subs + ins, with no need of the two-row programme on long strings.
std::string marked(std::mt19937_64& gen, const std::string& a, std::size_t subs, std::size_t ins, std::size_t from,
                   std::size_t to) {
    std::vector<std::size_t> at(to - from);
    std::iota(at.begin(), at.end(), from);
    std::vector<char> kind(a.size(), 0);
    for (std::size_t k = 0; k < subs + ins; ++k) {
        std::swap(at[k], at[k + gen() % (at.size() - k)]);
        kind[at[k]] = k < subs ? 's' : 'i';
    }
    std::string b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (kind[i] == 'i') b.push_back('X');
        b.push_back(kind[i] == 's' ? 'X' : a[i]);
    }
    return b;
}

// The kernel on the pair under `limit`: the distance twice when it is at most the limit,
// else a value above the limit and an upper bound, from the distance to n.
bool band_result_ok(const BandKernel& k, std::string_view a, std::string_view b, std::uint64_t limit,
                    std::uint64_t want) {
    const std::string_view text = a.size() >= b.size() ? a : b;
    const std::string_view pattern = a.size() >= b.size() ? b : a;
    const kelvarin::BandResult got = k.run(text, pattern, limit);
    if (want <= limit ? got.value == want && got.upper == want
                      : got.value > limit && got.upper >= want && got.upper <= text.size())
        return true;
    std::printf("mismatch %s n=%zu m=%zu limit=%llu: %llu (upper %llu), want %llu\n", k.name, text.size(),
                pattern.size(), static_cast<unsigned long long>(limit), static_cast<unsigned long long>(got.value),
                static_cast<unsigned long long>(got.upper), static_cast<unsigned long long>(want));
    return false;
}

// The least distance between the pattern and any stretch of the text, by the two-row
// programme with row 0 all zero (an alignment may start at any column).
std::uint64_t best_stretch(std::string_view text, std::string_view pattern) {
    const std::size_t m = pattern.size();
    std::vector<std::uint64_t> prev(m + 1), curr(m + 1);
    for (std::size_t i = 0; i <= m; ++i) prev[i] = i;
    std::uint64_t best = m;
    for (const char c : text) {
        curr[0] = 0;
        for (std::size_t i = 1; i <= m; ++i) {
            const std::uint64_t cost = c == pattern[i - 1] ? 0 : 1;
            curr[i] = std::min({prev[i - 1] + cost, curr[i - 1] + 1, prev[i] + 1});
        }
        best = std::min(best, curr[m]);
        prev.swap(curr);
    }
    return best;
}

// Both builds of the best-stretch scan on batches of 1 to 9 queries (lanes left over), texts
// of different lengths (empty ones and ones without a byte of the pattern too) and patterns of
// 1 to 64 bytes, planted in their texts with edits or not at all.
bool best_stretches_ok(std::mt19937_64& gen, bool avx2, int& cases) {
    const std::string_view alphabets[] = {"ab", "ACGT", "abcdefghijklmnopqrstuvwxyz"};
    for (int round = 0; round < 300; ++round) {
        const std::size_t count = 1 + gen() % 9;
        std::vector<std::string> texts, patterns;
        for (std::size_t k = 0; k < count; ++k) {
            const std::string_view alphabet = alphabets[gen() % std::size(alphabets)];
            const std::size_t m = std::size_t{1} + gen() % 64;
            std::string pattern = random_text(gen, alphabet, m);
            std::string text = random_text(gen, alphabet, gen() % 300);
            // Now and then a text empty or with no byte of the pattern: the best is m.
            if (gen() % 8 == 0) text = gen() % 2 ? std::string() : random_text(gen, "XYZ", gen() % 100);
            else if (gen() % 3 != 0) {
                const std::size_t at = text.empty() ? 0 : gen() % text.size();
                text.insert(at, mutated(gen, pattern, alphabet, gen() % 6, m));
            }
            texts.push_back(std::move(text));
            patterns.push_back(std::move(pattern));
        }
        std::vector<kelvarin::StretchQuery> queries;
        for (std::size_t k = 0; k < count; ++k) queries.push_back({texts[k], patterns[k]});
        for (const auto build : {kelvarin::ScanBuild::words, kelvarin::ScanBuild::avx2}) {
            if (build == kelvarin::ScanBuild::avx2 && !avx2) continue;
            std::vector<std::uint64_t> best(count, ~std::uint64_t{0});
            kelvarin::levenshtein_myers_best_stretches_built(build, queries, best);
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint64_t want = best_stretch(texts[k], patterns[k]);
                if (best[k] != want) {
                    std::printf("mismatch best_stretches build=%d query %zu of %zu n=%zu m=%zu: %llu, want %llu\n",
                                static_cast<int>(build), k, count, texts[k].size(), patterns[k].size(),
                                static_cast<unsigned long long>(best[k]), static_cast<unsigned long long>(want));
                    return false;
                }
                ++cases;
            }
        }
    }
    return true;
}

// Both builds of the shared prefix and suffix: a first difference at every offset up to a
// few blocks of 32, either string the shorter, one a prefix or suffix of the other, and
// strings held at every alignment.
bool shared_ends_ok(bool avx2, int& cases) {
    std::string base(300, '\0');
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>((i * 37 + 11) % 251 + 1);
    for (const auto build : {kelvarin::ScanBuild::words, kelvarin::ScanBuild::avx2}) {
        if (build == kelvarin::ScanBuild::avx2 && !avx2) continue;
        for (std::size_t shift = 0; shift < 8; ++shift) {
            const std::string padded = std::string(shift, '#') + base;
            const std::string_view a = std::string_view(padded).substr(shift);
            for (std::size_t n = 0; n <= 200; ++n) {
                const std::string_view x = a.substr(0, n);
                for (std::size_t at = 0; at <= n; ++at) {
                    // y equals x but at `at` (none when at == n), and is longer by one or two.
                    std::string y(x);
                    if (at < n) y[at] = static_cast<char>(y[at] ^ 0x80);
                    const std::size_t want_prefix = at;
                    const std::size_t want_suffix = n - (at < n ? at + 1 : n);
                    const std::string longer = y + "zz";
                    const std::string earlier = "zz" + y;
                    const bool ok = kelvarin::shared_prefix_built(build, x, y) == want_prefix &&
                                    kelvarin::shared_prefix_built(build, y, x) == want_prefix &&
                                    kelvarin::shared_suffix_built(build, x, y) == (at < n ? want_suffix : n) &&
                                    kelvarin::shared_suffix_built(build, y, x) == (at < n ? want_suffix : n) &&
                                    kelvarin::shared_prefix_built(build, x, longer) == want_prefix &&
                                    kelvarin::shared_suffix_built(build, earlier, x) == (at < n ? want_suffix : n);
                    if (!ok) {
                        std::printf("mismatch shared ends build=%d shift=%zu n=%zu at=%zu\n", static_cast<int>(build),
                                    shift, n, at);
                        return false;
                    }
                    cases += 6;
                }
            }
        }
    }
    return true;
}

long peak_kib() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

int memory_growth(const char* name, bool band) {
    std::mt19937_64 gen(5);
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    std::string text;
    std::string pattern;
    std::uint64_t limit = 0;
    if (band) {
        // Substitutions in place: no temporary to raise the peak before the kernel runs.
        text = random_text(gen, letters, 8'000'000);
        pattern = text;
        for (std::size_t k = 1; k <= 20; ++k) pattern[k * text.size() / 21] = 'X';
        limit = 64;
    } else {
        text = random_text(gen, letters, 30'000'000);
        pattern = random_text(gen, letters, 200);
        limit = text.size();
    }
    for (const BandKernel& k : band_kernels) {
        if (std::strcmp(k.name, name) != 0) continue;
        if ((k.avx2 && !kelvarin::cpu_supports_target<KV_TARGET_AVX2>()) || (k.avx512vl && !g_avx512vl)) break;
        const long before = peak_kib();
        const std::uint64_t got = k.run(text, pattern, limit).value;
        std::printf("grew %ld distance %llu\n", peak_kib() - before, static_cast<unsigned long long>(got));
        return 0;
    }
    std::printf("no kernel %s here\n", name);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "memory") == 0)
        return memory_growth(argv[2], argc == 4 && std::strcmp(argv[3], "band") == 0);
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
    const std::string_view alphabets[] = {"ab", "ACGT", "abcdefghijklmnopqrstuvwxyz", every_byte};
    const bool avx2 = kelvarin::cpu_supports_target<KV_TARGET_AVX2>();
    const Kernel kernels[] = {
        {"single_word", kelvarin::levenshtein_myers_single_word, 64, false},
        {"single_word_avx2", kelvarin::levenshtein_myers_single_word_avx2, 64, true},
        {"blocked", [](std::string_view t, std::string_view p) { return kelvarin::levenshtein_myers_blocked(t, p, t.size()).value; }, SIZE_MAX, false},
        {"wavefront", [](std::string_view t, std::string_view p) { return wavefront_avx2(t, p, t.size()).value; }, SIZE_MAX, true},
        {"wavefront_avx512vl", [](std::string_view t, std::string_view p) { return wavefront_avx512vl(t, p, t.size()).value; }, SIZE_MAX, true, true},
    };

    std::vector<std::size_t> pattern_lengths = {1, 2, 3, 5, 31, 32, 33};
    for (std::size_t edge = 64; edge <= 1280; edge += 64)
        for (std::size_t m : {edge - 1, edge, edge + 1}) pattern_lengths.push_back(m);
    std::mt19937_64 gen(20240611);
    int cases = 0;
    for (const std::size_t m : pattern_lengths) {
        // Equal lengths, a little longer, and across the next strip edge.
        for (const std::size_t n : {m, m + 1 + gen() % 63, m + 200 + gen() % 120}) {
            for (std::size_t a = 0; a < std::size(alphabets); ++a) {
                for (int relation = 0; relation < 3; ++relation) {
                    const std::string_view alphabet = alphabets[a];
                    const std::string pattern = random_text(gen, alphabet, m);
                    std::string text;
                    if (relation == 0) text = random_text(gen, alphabet, n);
                    else if (relation == 1) text = mutated(gen, pattern, alphabet, 1 + gen() % 8, n);
                    else text = mutated(gen, pattern, alphabet, m / 4 + 1, n);
                    const std::uint64_t want = two_row(text, pattern);
                    for (const Kernel& k : kernels) {
                        if (m > k.max_pattern || (k.avx2 && !avx2) || (k.avx512vl && !g_avx512vl)) continue;
                        const std::uint64_t got = k.run(text, pattern);
                        if (got != want) {
                            std::printf("mismatch %s m=%zu n=%zu alphabet=%zu relation=%d: %llu, want %llu\n", k.name,
                                        m, n, a, relation, static_cast<unsigned long long>(got),
                                        static_cast<unsigned long long>(want));
                            return 1;
                        }
                        ++cases;
                    }
                }
            }
        }
    }
    // No byte in common, and one byte against another: the distance is the longer length.
    for (const std::size_t m : {64, 65, 256, 257, 700}) {
        const std::string pattern(m, 'x');
        const std::string text(m + 300, 'y');
        for (const Kernel& k : kernels) {
            if (m > k.max_pattern || (k.avx2 && !avx2) || (k.avx512vl && !g_avx512vl)) continue;
            if (k.run(text, pattern) != text.size()) {
                std::printf("mismatch %s on disjoint strings m=%zu\n", k.name, m);
                return 1;
            }
            ++cases;
        }
    }

    // Long pairs against explicit limits, on every band kernel the processor has. Under the
    // sanitizer the longest strings are shorter.
    const bool sanitized = std::getenv("KELVARIN_SANITIZED") != nullptr;
    const std::size_t longest = sanitized ? 30'000 : 100'000;
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    for (const BandKernel& k : band_kernels) {
        if ((k.avx2 && !avx2) || (k.avx512vl && !g_avx512vl)) continue;
        // Distances at the band of half-width h (h = 16, 32, ... up to the widest the
        // chooser takes before the whole table, a third of S) and either side, under the
        // limit delta + 2h and under delta + 2h + 1, the chooser's, which the same band holds.
        for (const std::size_t n : {std::size_t{1000}, std::size_t{10'000}, longest}) {
            const std::string a = random_text(gen, letters, n);
            for (std::size_t half = 16; half <= std::max<std::size_t>(32, n / 6); half *= 2) {
                const std::size_t ins = half / 4;
                const std::uint64_t limit = ins + 2 * half;
                for (const std::uint64_t want : {limit - 1, limit, limit + 1, limit + 2}) {
                    const std::string b = marked(gen, a, want - ins, ins, 0, n);
                    for (const std::uint64_t under : {limit, limit + 1}) {
                        if (!band_result_ok(k, a, b, under, want)) return 1;
                        ++cases;
                    }
                }
            }
        }
        // Where the edits are, under the first band and the whole table.
        const std::size_t n = longest;
        const std::string a = random_text(gen, letters, n);
        const std::size_t tenth = n / 10;
        struct Shape {
            std::string b;
            std::uint64_t want;
        };
        const Shape shapes[] = {
            {marked(gen, a, 150, 50, 0, tenth), 200},                          // at the start
            {marked(gen, a, 150, 50, n / 2 - tenth / 2, n / 2 + tenth / 2), 200},  // in the middle
            {marked(gen, a, 150, 50, n - tenth, n), 200},                      // at the end
            {marked(gen, a, 20, 0, 0, n), 20},                                 // a few, spread
            {a.substr(0, n / 3) + std::string(5000, 'X') + a.substr(n / 3), 5000},  // one long insertion
            {a.substr(0, n - 777), 777},                                       // a prefix
            {a.substr(777), 777},                                              // a suffix
        };
        for (const Shape& shape : shapes) {
            const std::uint64_t delta = a.size() > shape.b.size() ? a.size() - shape.b.size() : shape.b.size() - a.size();
            for (const std::uint64_t limit : {delta + 32, std::uint64_t{n} + 5000}) {
                if (!band_result_ok(k, a, shape.b, limit, shape.want)) return 1;
                ++cases;
            }
        }
        // Edits packed at the end and a first byte that differs, so that no shared prefix or
        // suffix is cut off: bands give up only near the end, where their upper bound is near
        // the distance; under that bound (the chooser's last pass) the band is exact.
        for (const std::size_t edits : {n / 64, n / 18, n / 4}) {
            std::string b = marked(gen, a, edits - edits / 4, edits / 4, n - 2 * edits, n);
            b[0] = 'X';
            const std::uint64_t want = edits + 1;
            const std::uint64_t delta = b.size() - a.size();
            for (const std::uint64_t limit : {delta + 32, delta + 2 * (edits / 2), want - 1}) {
                if (!band_result_ok(k, a, b, limit, want)) return 1;
                const kelvarin::BandResult first = k.run(b, a, limit);
                if (!band_result_ok(k, a, b, first.upper, want)) return 1;
                cases += 2;
            }
        }
        // Unrelated pairs, against the two-row programme.
        for (const std::size_t len : {std::size_t{1500}, std::size_t{sanitized ? 2500u : 6000u}}) {
            const std::string x = random_text(gen, "ACGT", len);
            const std::string y = random_text(gen, "ACGT", len - len / 7);
            const std::uint64_t want = two_row(x, y);
            for (const std::uint64_t limit : {std::uint64_t{len / 7 + 32}, want - 1, want, std::uint64_t{len}}) {
                if (!band_result_ok(k, x, y, limit, want)) return 1;
                ++cases;
            }
        }
    }
    if (!best_stretches_ok(gen, avx2, cases) || !shared_ends_ok(avx2, cases)) return 1;
    std::printf("ok %d avx2=%d\n", cases, avx2 ? 1 : 0);
    return 0;
}
