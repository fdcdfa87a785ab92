#include "ml/linalg.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"

namespace kelvarin {
namespace {

// First row in [from, n) with the largest |a[row][col]|, starting from row `from`.
std::size_t pivot_row(const Rows& a, std::size_t col, std::size_t from) {
    std::size_t p = from;
    for (std::size_t r = from + 1; r < a.size(); ++r)
        if (std::fabs(a[r][col]) > std::fabs(a[p][col])) p = r;
    return p;
}

}  // namespace

std::optional<Rows> square_matrix_copy(const Rows& rows, std::size_t n) {
    if (n == 0 || rows.size() != n) return std::nullopt;
    for (const auto& row : rows)
        if (row.size() != n) return std::nullopt;
    return rows;
}

double gaussian_determinant(Rows a) {
    const std::size_t n = a.size();
    double det = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = pivot_row(a, i, i);
        if (p != i) {
            std::swap(a[i], a[p]);  // exchanges row storage, no element copies
            det = -det;
        }
        const double pivot = a[i][i];
        // +0.0 whatever the sign of det so far.
        if (std::fabs(pivot) < kPivotEpsilon) return +0.0;
        const double* top = a[i].data();
        for (std::size_t j = i + 1; j < n; ++j) {
            double* row = a[j].data();
            const double f = row[i] / pivot;
            for (std::size_t k = i; k < n; ++k) row[k] = row[k] - top[k] * f;
        }
        det = det * pivot;
    }
    return det;
}

std::optional<Rows> gauss_jordan_inverse(Rows a) {
    const std::size_t n = a.size();
    Rows inv(n, std::vector<double>(n, +0.0));
    for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;

    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t p = pivot_row(a, j, j);
        if (std::fabs(a[p][j]) < kPivotEpsilon) return std::nullopt;
        if (p != j) {
            std::swap(a[j], a[p]);
            std::swap(inv[j], inv[p]);
        }
        // The matrix row and the inverse row never alias, so each may be scaled in its own
        // loop: every element still sees the same single division by h.
        const double h = a[j][j];
        double* aj = a[j].data();
        double* ij = inv[j].data();
        for (std::size_t k = 0; k < n; ++k) aj[k] = aj[k] / h;
        for (std::size_t k = 0; k < n; ++k) ij[k] = ij[k] / h;

        for (std::size_t l = 0; l < n; ++l) {
            if (l == j) continue;
            double* al = a[l].data();
            double* il = inv[l].data();
            const double b = al[j];  // read once, before the row changes
            for (std::size_t m = 0; m < n; ++m) al[m] = al[m] - aj[m] * b;
            for (std::size_t m = 0; m < n; ++m) il[m] = il[m] - ij[m] * b;
        }
    }
    return inv;
}

namespace {

constexpr Parameter kParameters[] = {{"matrix"}};

// The two bodies: the one matrix argument, copied as a square matrix (else "Matrix must
// be square."), handed to `solve` with the argument's rows already freed.
template <class Solve>
CallOutcome square_matrix_body(const ArgumentSpec& spec, const FastCallArgs& call, Solve&& solve) {
    KV_TRY(args, bind_fast_arguments(spec, call));
    KV_TRY(matrix, args.convert(0, extract_row_matrix));
    std::optional<Rows> work = square_matrix_copy(matrix, matrix.size());
    if (!work) return CallError::value_error("Matrix must be square.");
    RowMatrix().swap(matrix);
    return solve(std::move(*work));
}

}  // namespace

constexpr ArgumentSpec kDeterminantSpec{"determinant", kParameters};
constexpr ArgumentSpec kMatrixInverseSpec{"matrix_inverse", kParameters};

CallOutcome determinant_body(const FastCallArgs& call) {
    return square_matrix_body(kDeterminantSpec, call, [](Rows work) -> CallOutcome {
        // 1 x 1: the element itself, with no pivot test (1e-13, -0.0 and NaN come back as given).
        if (work.size() == 1) return float64_result(work[0][0]);
        const double det = without_gil([&] { return gaussian_determinant(std::move(work)); });
        return float64_result(det);
    });
}

CallOutcome matrix_inverse_body(const FastCallArgs& call) {
    return square_matrix_body(kMatrixInverseSpec, call, [](Rows work) -> CallOutcome {
        std::optional<Rows> inverse = without_gil([&] { return gauss_jordan_inverse(std::move(work)); });
        if (!inverse) return CallError::value_error("Matrix is singular and cannot be inverted.");
        return row_matrix_to_list(*inverse);
    });
}

}  // namespace kelvarin
