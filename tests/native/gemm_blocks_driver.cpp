// Drives the blocked product with tiny block limits, so that every splitting rule
// (inner-dimension accumulation, one-row blocks for oversized leading dimensions) runs
// on small matrices, and compares each result with a plain triple loop.
// Built by the test_drivers target, run by test_tensor_matmul.py; prints "ok" or the first
// mismatch.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tensor/general_matrix_multiply.hpp"

using kelvarin::MatrixOperand;

int main() {
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    int cases = 0;
    for (std::uint64_t limit : {1, 2, 3, 5, 1000})
        for (std::uint64_t m = 0; m <= 6; ++m)
            for (std::uint64_t k = 0; k <= 6; ++k)
                for (std::uint64_t n = 0; n <= 6; ++n)
                    for (int ta = 0; ta < 2; ++ta)
                        for (int tb = 0; tb < 2; ++tb) {
                            // A is stored m x k, or k x m when transposed; B likewise.
                            std::vector<double> a(m * k), b(k * n), c(m * n, 0.0), want(m * n, 0.0);
                            for (double& v : a) v = dist(gen);
                            for (double& v : b) v = dist(gen);
                            auto at = [&](std::uint64_t i, std::uint64_t l) { return ta ? a[l * m + i] : a[i * k + l]; };
                            auto bt = [&](std::uint64_t l, std::uint64_t j) { return tb ? b[j * k + l] : b[l * n + j]; };
                            for (std::uint64_t i = 0; i < m; ++i)
                                for (std::uint64_t j = 0; j < n; ++j)
                                    for (std::uint64_t l = 0; l < k; ++l) want[i * n + j] += at(i, l) * bt(l, j);
                            MatrixOperand opa = ta ? MatrixOperand{a.data(), 1, m} : MatrixOperand{a.data(), k, 1};
                            MatrixOperand opb = tb ? MatrixOperand{b.data(), 1, k} : MatrixOperand{b.data(), n, 1};
                            kelvarin::general_matrix_multiply_blocked(m, k, n, opa, opb, c.data(), limit);
                            for (std::uint64_t e = 0; e < m * n; ++e) {
                                if (std::fabs(c[e] - want[e]) > 1e-12) {
                                    std::printf("mismatch limit=%llu m=%llu k=%llu n=%llu ta=%d tb=%d at %llu\n",
                                                (unsigned long long)limit, (unsigned long long)m,
                                                (unsigned long long)k, (unsigned long long)n, ta, tb,
                                                (unsigned long long)e);
                                    return 1;
                                }
                            }
                            ++cases;
                        }
    std::printf("ok %d\n", cases);
    return 0;
}
