// Runs every edit-distance kernel, the AVX2 ones included where the processor has them, on a
// seeded table of string pairs and compares each result with the two-row programme.
// Lengths sit around every multiple of 64 (word edges) and 256 (strip edges) up to five
// strips, so one strip, pairs of strips and a pair followed by a lone strip all run, with
// related pairs (few edits: a narrow band) and unrelated ones (a wide band).
// Built by the test_drivers target, run by test_levenshtein_kernels.py; prints
// "ok <cases> avx2=<0|1>" or the first mismatch.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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
};

}  // namespace

int main() {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
    const std::string_view alphabets[] = {"ab", "ACGT", "abcdefghijklmnopqrstuvwxyz", every_byte};
    const bool avx2 = kelvarin::cpu_has_avx2();
    const Kernel kernels[] = {
        {"single_word", kelvarin::levenshtein_myers_single_word, 64, false},
        {"single_word_avx2", kelvarin::levenshtein_myers_single_word_avx2, 64, true},
        {"blocked", [](std::string_view t, std::string_view p) { return kelvarin::levenshtein_myers_blocked(t, p, t.size()); }, SIZE_MAX, false},
        {"wavefront", [](std::string_view t, std::string_view p) { return kelvarin::levenshtein_myers_wavefront(t, p, t.size()); }, SIZE_MAX, true},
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
                        if (m > k.max_pattern || (k.avx2 && !avx2)) continue;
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
            if (m > k.max_pattern || (k.avx2 && !avx2)) continue;
            if (k.run(text, pattern) != text.size()) {
                std::printf("mismatch %s on disjoint strings m=%zu\n", k.name, m);
                return 1;
            }
            ++cases;
        }
    }
    std::printf("ok %d avx2=%d\n", cases, avx2 ? 1 : 0);
    return 0;
}
