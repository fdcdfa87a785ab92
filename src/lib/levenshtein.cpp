#include "lib/levenshtein.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <span>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "lib/levenshtein_kernels.hpp"

namespace kelvarin {
namespace {

constexpr Parameter kParamsAB[] = {{"a"}, {"b"}};
constexpr std::size_t kShortText = 128;
// Half the width of the first band, in rows beside the diagonals.
constexpr std::uint64_t kFirstHalfWidth = 16;
// The shortest S that starts with a narrow band.
constexpr std::uint64_t kBandFrom = 2048;
// The first band's height from which AVX2 strips beat words one after another, which look
// more often and so give a hopeless band up sooner; later bands always take the strips.
constexpr std::uint64_t kStripBandRows = 384;
// Bands over this share of S give way to the whole table.
constexpr std::uint64_t kWholeTableShare = 3;
// The cost of a pass besides its band, per column, in rows of band.
constexpr std::uint64_t kPassRows = 512;
// Stretches of S looked for in L before a guess past the widest band decides, and their
// length: long enough that unrelated strings do not share one by chance.
constexpr std::size_t kSamples = 8;
constexpr std::size_t kSampleBytes = 16;
// Columns either side of the diagonals where a stretch is looked for first: most of those
// that line up at all do so there, found without scanning all the columns of the widest band.
constexpr std::size_t kNearReach = 64;
// Windows of S whose edits are counted, each against the stretch of L near the diagonals
// that fits it best, when a far guess meets strings that share stretches: kMinWindows to
// kWindows of one word, scanning in all at most a kWindowBudget-th as many columns as S has.
constexpr std::size_t kWindows = 128;
constexpr std::size_t kMinWindows = 4;
constexpr std::size_t kWindowBytes = kLevenshteinWordBits;
constexpr std::size_t kWindowBudget = 2;

// What a far guess is checked against before it sends the call to the whole table: whether
// S's stretches line up in L at all (unrelated strings share none), and how many edits
// windows spread along S hold (the guess extrapolates the columns the pass saw, a few when it
// gave up early, where edits packed at the start make related strings look unrelated). Each
// is looked at once, when first asked.
class FarGuessCheck {
public:
    FarGuessCheck(std::string_view longer, std::string_view shorter, std::uint64_t widest)
        : m_longer(longer), m_shorter(shorter), m_delta(longer.size() - shorter.size()),
          m_reach(widest > m_delta ? (widest - m_delta) / 2 : 0) {}

    // Whether some band up to the widest lines a stretch of S up with the same bytes of L, or
    // near the diagonals either half of one: one edit in a stretch leaves the other half.
    bool lines_up() {
        if (!m_lines_up_known) {
            for (std::size_t k = 0; k < kSamples && !m_lines_up; ++k) m_lines_up = lined_up(k);
            for (std::size_t k = 0; k < kSamples && !m_lines_up; ++k) m_lines_up = half_lined_up_near(k);
            m_lines_up_known = true;
        }
        return m_lines_up;
    }

    // Edits counted in windows at the odd 2K-ths of S (between the stretches above), each the
    // least distance to any stretch of L within kNearReach of the columns the band pairs its
    // rows with; and the bytes of S they cover.
    struct WindowEdits {
        std::uint64_t edits;
        std::uint64_t bytes;
    };
    WindowEdits window_edits() {
        if (m_windows.bytes == 0) {
            const std::size_t m = m_shorter.size();
            const std::size_t reach = std::min(m_reach, kNearReach);
            const std::size_t region = kWindowBytes + m_delta + 2 * reach;
            const std::size_t count = std::clamp(m / kWindowBudget / region, kMinWindows, kWindows);
            std::array<StretchQuery, kWindows> queries;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t at = std::min(m - kWindowBytes, m / (2 * count) * (2 * k + 1));
                const std::size_t from = at > reach ? at - reach : 0;
                const std::size_t to = std::min(m_longer.size(), at + kWindowBytes + m_delta + reach);
                queries[k] = {m_longer.substr(from, to - from), m_shorter.substr(at, kWindowBytes)};
            }
            std::array<std::uint64_t, kWindows> best;
            levenshtein_myers_best_stretches(std::span(queries).first(count), best);
            m_windows.edits = std::accumulate(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(count),
                                              std::uint64_t{0});
            m_windows.bytes = count * kWindowBytes;
        }
        return m_windows;
    }

private:
    // Where the k-th of kSamples stretches spread evenly along S (m >= kSampleBytes) starts:
    // at m / (2 kSamples) * (2k + 1).
    std::size_t sample_at(std::size_t k) const {
        const std::size_t m = m_shorter.size();
        return std::min(m - kSampleBytes, m / (2 * kSamples) * (2 * k + 1));
    }

    // Whether `bytes` of S from `at` lie in L within the columns a band `reach` rows either
    // side of the diagonals pairs their rows with (row i meets columns i - reach .. i + delta
    // + reach).
    bool found_within(std::size_t at, std::size_t bytes, std::size_t reach) const {
        const std::size_t from = at > reach ? at - reach : 0;
        const std::size_t to = std::min(m_longer.size(), at + bytes + m_delta + reach);
        return memmem(m_longer.data() + from, to - from, m_shorter.data() + at, bytes) != nullptr;
    }

    // The k-th stretch within the widest band, nearest the diagonals first.
    bool lined_up(std::size_t k) const {
        const std::size_t at = sample_at(k);
        return found_within(at, kSampleBytes, std::min(m_reach, kNearReach)) ||
               (m_reach > kNearReach && found_within(at, kSampleBytes, m_reach));
    }

    // Either half of the k-th stretch near the diagonals, where a short piece of unrelated
    // strings rarely lies by chance.
    bool half_lined_up_near(std::size_t k) const {
        const std::size_t at = sample_at(k);
        const std::size_t reach = std::min(m_reach, kNearReach);
        constexpr std::size_t kHalf = kSampleBytes / 2;
        return found_within(at, kHalf, reach) || found_within(at + kHalf, kHalf, reach);
    }

    std::string_view m_longer;
    std::string_view m_shorter;
    std::size_t m_delta;
    std::size_t m_reach;
    bool m_lines_up_known = false;
    bool m_lines_up = false;
    WindowEdits m_windows{0, 0};
};

// The limit of a band `half` rows either side of the diagonals: a cell beyond them lies on
// no alignment under delta + 2 * half + 2 (those costs step by two), so the band holds every
// alignment up to one less.
constexpr std::uint64_t band_limit(std::uint64_t delta, std::uint64_t half) { return delta + 2 * half + 1; }

}  // namespace

constexpr ArgumentSpec kLevenshteinSpec{"levenshtein", kParamsAB};

std::uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
    // L is the longer string (a on equal lengths), S the shorter; the distance is symmetric.
    std::string_view longer = a.size() >= b.size() ? a : b;
    std::string_view shorter = a.size() >= b.size() ? b : a;
    // A common prefix or suffix never changes the distance: drop them first.
    const std::size_t prefix = shared_prefix(shorter, longer);
    shorter.remove_prefix(prefix);
    longer.remove_prefix(prefix);
    const std::size_t suffix = shared_suffix(shorter, longer);
    shorter.remove_suffix(suffix);
    longer.remove_suffix(suffix);

    // Nothing left of S: every remaining byte of L is an insertion.
    if (shorter.empty()) return longer.size();
    const bool avx2 = cpu_supports_target<KV_TARGET_AVX2>();
    // S fits one machine word: one bit-parallel step per byte of L. For a short L, where
    // filling the 256-entry match table would cost as much as the steps, AVX2 finds each
    // column's matches by comparing against S held in two registers.
    if (shorter.size() <= kLevenshteinWordBits) {
        if (avx2 && longer.size() <= kShortText) return levenshtein_myers_single_word_avx2(longer, shorter);
        return levenshtein_myers_single_word(longer, shorter);
    }
    // Longer S: bands around the diagonals, narrow at first and widened after each pass that
    // gives up. Such a pass also leaves an upper bound on the distance, and a band under that
    // bound always holds the distance, so a pass under it is the last.
    const std::uint64_t n = longer.size();
    const std::uint64_t m = shorter.size();
    const std::uint64_t delta = n - m;
    const std::uint64_t widest = m / kWholeTableShare;
    // A pass's cost in rows of the table: those of its band and a share of its own per column.
    const auto cost = [m](std::uint64_t limit) { return std::min(limit, m) + kPassRows; };
    std::uint64_t upper = n;
    FarGuessCheck far(longer, shorter, widest);
    // A short S, at most 32 words a column, takes the whole table at once.
    std::uint64_t limit = m < kBandFrom ? upper : band_limit(delta, kFirstHalfWidth);
    for (bool first = true;; first = false) {
        // Past a third of S a band costs what the whole table does, narrowed on the alignments
        // it finds.
        if (limit > widest) limit = upper;
        // AVX2 strips take four words a step, faster over any band they run through.
        const bool strips = avx2 && (!first || limit == n || limit >= kStripBandRows);
        const BandResult found = strips ? levenshtein_myers_wavefront(longer, shorter, limit)
                                        : levenshtein_myers_blocked(longer, shorter, limit);
        if (found.value <= limit) return found.value;
        upper = std::min(upper, found.upper);
        // The distance is past the limit, so an alignment just past it is the distance: a pass
        // that ends there needs no second.
        if (upper == limit + 1) return upper;
        const std::uint64_t passed = limit;
        const std::uint64_t half = (limit - delta) / 2;
        const std::uint64_t guess = (found.value - delta) / 2 + 1;
        // To the kernel's guess, at least twice and at most eight times as wide: the passes
        // that give up cost a bounded multiple of the last. The guess extrapolates the edits
        // the pass met before it gave up, about as many as its limit, so it may fall short by
        // a share up to one over their square root: half that share more, so that the next band
        // seldom ends just under the distance with one more pass to follow, and seldom runs
        // much taller than it needs.
        const auto spread =
            static_cast<std::uint64_t>(static_cast<double>(guess) / (2.0 * std::sqrt(static_cast<double>(passed))));
        limit = band_limit(delta, std::clamp(guess + spread, 2 * half, 8 * half));
        // A guess past the widest band: the whole table now, as any band that could hold the
        // distance would cost as much. The guess alone does not decide: it extrapolates the
        // columns the pass saw, a few when it gave up early, and edits packed at the start look
        // unrelated there. On strings that share stretches it gives way to the edits counted
        // in windows along S, past the limit this pass found too small: a band to hold those,
        // or the whole table when they too lie past the widest band.
        if (delta + 2 * guess > widest) {
            if (widest < delta || !far.lines_up()) {
                limit = upper;
            } else {
                const auto [edits, bytes] = far.window_edits();
                const std::uint64_t estimate = passed + edits * m / bytes;
                if (estimate > widest) {
                    limit = upper;
                } else {
                    // Taller by twice the share a count of that many edits may miss by (one
                    // over its square root), and by four times the square of their density: on
                    // unrelated stretches the best fit undercounts by about that share.
                    const double density = static_cast<double>(edits) / static_cast<double>(bytes);
                    const double counted = static_cast<double>(std::max<std::uint64_t>(edits, 1));
                    const double margin = 2.0 / std::sqrt(counted) + 4.0 * density * density;
                    const auto taller = static_cast<std::uint64_t>(static_cast<double>(estimate) * margin);
                    limit = std::max(limit, estimate + taller);
                }
            }
        }
        // The bound within the cost of two such passes: straight to it, as bands give up late
        // again and again when the edits gather at the end.
        if (cost(upper) <= 2 * cost(limit)) limit = upper;
    }
}

CallOutcome levenshtein_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kLevenshteinSpec, call));
    KV_TRY(a, args.convert(0, extract_str));
    KV_TRY(b, args.convert(1, extract_str));
    const std::uint64_t distance = without_gil([&] { return levenshtein_distance(a.bytes, b.bytes); });
    return uint64_result(distance);
}

}  // namespace kelvarin
