#include "ml/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/arith.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// Four rows of b with one pair length are summed together: four independent chains, each
// still in coordinate order, so the processor overlaps them without changing a bit.
constexpr std::size_t kLanes = 4;

double cosine_value(double dot, double sx, double sy) {
    if (sx == 0.0 || sy == 0.0) return +0.0;
    return dot / (std::sqrt(sx) * std::sqrt(sy));
}

// The two pair sums, each d = term(x[k], y[k]) + d over k ascending from kStart.
struct DotTerm {
    static constexpr double kStart = +0.0;
    static double term(double x, double y) { return x * y; }
};
struct ManhattanTerm {
    static constexpr double kStart = -0.0;
    static double term(double x, double y) { return std::fabs(x - y); }
};

// Whether rows j .. j + kLanes - 1 of b all exist and all meet x over the same length.
bool lanes_share_length(const std::vector<double>& x, const Rows& b, std::size_t j, std::size_t& m) {
    if (b.size() - j < kLanes) return false;
    m = std::min(x.size(), b[j].size());
    for (std::size_t l = 1; l < kLanes; ++l)
        if (std::min(x.size(), b[j + l].size()) != m) return false;
    return true;
}

// out[j] = finish(the Term sum of x with row j of b over their shorter length, j, that
// length), for every row j of b.
template <class Term, class Finish>
std::vector<double> pair_sums_row(const std::vector<double>& x, const Rows& b, Finish&& finish) {
    std::vector<double> out(b.size());
    std::size_t j = 0;
    while (j < b.size()) {
        std::size_t m;
        if (lanes_share_length(x, b, j, m)) {
            const double* y0 = b[j].data();
            const double* y1 = b[j + 1].data();
            const double* y2 = b[j + 2].data();
            const double* y3 = b[j + 3].data();
            double d0 = Term::kStart, d1 = Term::kStart, d2 = Term::kStart, d3 = Term::kStart;
            for (std::size_t k = 0; k < m; ++k) {
                const double xk = x[k];
                d0 = Term::term(xk, y0[k]) + d0;
                d1 = Term::term(xk, y1[k]) + d1;
                d2 = Term::term(xk, y2[k]) + d2;
                d3 = Term::term(xk, y3[k]) + d3;
            }
            out[j] = finish(d0, j, m);
            out[j + 1] = finish(d1, j + 1, m);
            out[j + 2] = finish(d2, j + 2, m);
            out[j + 3] = finish(d3, j + 3, m);
            j += kLanes;
        } else {
            m = std::min(x.size(), b[j].size());
            const double* y = b[j].data();
            double d = Term::kStart;
            for (std::size_t k = 0; k < m; ++k) d = Term::term(x[k], y[k]) + d;
            out[j] = finish(d, j, m);
            j += 1;
        }
    }
    return out;
}

template <class RowFn>
Rows rows_of(const Rows& a, RowFn&& row_fn) {
    Rows out(a.size());
    // Each piece writes only the result rows of its own rows of a.
    run_from_threshold(a.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = row_fn(a[i]);
    });
    return out;
}

}  // namespace

SquaredPrefixes::SquaredPrefixes(const Rows& rows) {
    m_start.reserve(rows.size());
    std::size_t total = 0;
    for (const auto& r : rows) total = checked_size_add(total, checked_size_add(r.size(), 1));
    m_values.reserve(total);
    for (const auto& r : rows) {
        m_start.push_back(m_values.size());
        double s = +0.0;
        m_values.push_back(s);
        for (double v : r) {
            s = v * v + s;
            m_values.push_back(s);
        }
    }
}

std::vector<double> cosine_similarity_row(const std::vector<double>& x, const Rows& b,
                                          const SquaredPrefixes& b_norms) {
    std::vector<double> x_norms(x.size() + 1);
    double s = +0.0;
    x_norms[0] = s;
    for (std::size_t k = 0; k < x.size(); ++k) {
        s = x[k] * x[k] + s;
        x_norms[k + 1] = s;
    }
    return pair_sums_row<DotTerm>(x, b, [&](double dot, std::size_t j, std::size_t m) {
        return cosine_value(dot, x_norms[m], b_norms.at(j, m));
    });
}

std::vector<double> manhattan_distance_row(const std::vector<double>& x, const Rows& b) {
    return pair_sums_row<ManhattanTerm>(x, b, [](double d, std::size_t, std::size_t) { return d; });
}

Rows pairwise_cosine_rows(const Rows& a, const Rows& b) {
    const SquaredPrefixes b_norms(b);
    return rows_of(a, [&](const std::vector<double>& x) { return cosine_similarity_row(x, b, b_norms); });
}

Rows pairwise_manhattan_rows(const Rows& a, const Rows& b) {
    return rows_of(a, [&](const std::vector<double>& x) { return manhattan_distance_row(x, b); });
}

namespace {

constexpr Parameter kParameters[] = {{"matrix_a"}, {"matrix_b"}};

template <Rows (*Inner)(const Rows&, const Rows&)>
CallOutcome pairwise_body(const ArgumentSpec& spec, const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(a, args.convert(0, extract_row_matrix));
    KV_TRY(b, args.convert(1, extract_row_matrix));
    // Either side empty: [], not n_a empty rows.
    if (a.empty() || b.empty()) return row_matrix_to_list(RowMatrix{});
    RowMatrix out;
    without_gil([&] {
        out = Inner(a, b);
        RowMatrix().swap(a);
        RowMatrix().swap(b);
    });
    return row_matrix_to_list(out);
}

}  // namespace

constexpr ArgumentSpec kPairwiseCosineSpec{"pairwise_cosine", kParameters};
constexpr ArgumentSpec kPairwiseManhattanSpec{"pairwise_manhattan", kParameters};

CallOutcome pairwise_cosine_body(const FastCallArgs& call) {
    return pairwise_body<pairwise_cosine_rows>(kPairwiseCosineSpec, call);
}

CallOutcome pairwise_manhattan_body(const FastCallArgs& call) {
    return pairwise_body<pairwise_manhattan_rows>(kPairwiseManhattanSpec, call);
}

}  // namespace kelvarin
