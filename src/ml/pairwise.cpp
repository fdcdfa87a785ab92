#include "ml/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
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

double dot_product_from_pos_zero(const double* x, const double* y, std::size_t m) {
    double dot = +0.0;
    for (std::size_t k = 0; k < m; ++k) dot = x[k] * y[k] + dot;
    return dot;
}

double manhattan_from_neg_zero(const double* x, const double* y, std::size_t m) {
    double d = -0.0;
    for (std::size_t k = 0; k < m; ++k) d = std::fabs(x[k] - y[k]) + d;
    return d;
}

// Whether rows j .. j + kLanes - 1 of b all exist and all meet x over the same length.
bool lanes_share_length(const std::vector<double>& x, const Rows& b, std::size_t j, std::size_t& m) {
    if (b.size() - j < kLanes) return false;
    m = std::min(x.size(), b[j].size());
    for (std::size_t l = 1; l < kLanes; ++l)
        if (std::min(x.size(), b[j + l].size()) != m) return false;
    return true;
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

    std::vector<double> out(b.size());
    std::size_t j = 0;
    while (j < b.size()) {
        std::size_t m;
        if (lanes_share_length(x, b, j, m)) {
            const double* y0 = b[j].data();
            const double* y1 = b[j + 1].data();
            const double* y2 = b[j + 2].data();
            const double* y3 = b[j + 3].data();
            double d0 = +0.0, d1 = +0.0, d2 = +0.0, d3 = +0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double xk = x[k];
                d0 = xk * y0[k] + d0;
                d1 = xk * y1[k] + d1;
                d2 = xk * y2[k] + d2;
                d3 = xk * y3[k] + d3;
            }
            const double sx = x_norms[m];
            out[j] = cosine_value(d0, sx, b_norms.at(j, m));
            out[j + 1] = cosine_value(d1, sx, b_norms.at(j + 1, m));
            out[j + 2] = cosine_value(d2, sx, b_norms.at(j + 2, m));
            out[j + 3] = cosine_value(d3, sx, b_norms.at(j + 3, m));
            j += kLanes;
        } else {
            m = std::min(x.size(), b[j].size());
            out[j] = cosine_value(dot_product_from_pos_zero(x.data(), b[j].data(), m), x_norms[m], b_norms.at(j, m));
            j += 1;
        }
    }
    return out;
}

std::vector<double> manhattan_distance_row(const std::vector<double>& x, const Rows& b) {
    std::vector<double> out(b.size());
    std::size_t j = 0;
    while (j < b.size()) {
        std::size_t m;
        if (lanes_share_length(x, b, j, m)) {
            const double* y0 = b[j].data();
            const double* y1 = b[j + 1].data();
            const double* y2 = b[j + 2].data();
            const double* y3 = b[j + 3].data();
            double d0 = -0.0, d1 = -0.0, d2 = -0.0, d3 = -0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double xk = x[k];
                d0 = std::fabs(xk - y0[k]) + d0;
                d1 = std::fabs(xk - y1[k]) + d1;
                d2 = std::fabs(xk - y2[k]) + d2;
                d3 = std::fabs(xk - y3[k]) + d3;
            }
            out[j] = d0;
            out[j + 1] = d1;
            out[j + 2] = d2;
            out[j + 3] = d3;
            j += kLanes;
        } else {
            m = std::min(x.size(), b[j].size());
            out[j] = manhattan_from_neg_zero(x.data(), b[j].data(), m);
            j += 1;
        }
    }
    return out;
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
    {
        GilRelease unlocked;
        out = Inner(a, b);
        RowMatrix().swap(a);
        RowMatrix().swap(b);
    }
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
