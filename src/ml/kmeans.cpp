#include "ml/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/assert.hpp"
#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/sequences.hpp"
#include "binding/work_pool.hpp"

namespace kelvarin {
namespace {

// A distance of +inf, NaN or exactly this never wins, so such a point keeps label 0.
constexpr double kNoDistanceYet = std::numeric_limits<double>::max();

// Centroids that all have one length, stored coordinate-major (t[j * k + c]) so one point's
// distances to every centroid advance together: one vector lane per centroid, each lane
// still summing its coordinates in order, hence the same bits as nearest_centroid.
struct CentroidTable {
    std::size_t k = 0;
    std::size_t len = 0;
    std::vector<double> t;
};

bool make_table(const Rows& centroids, CentroidTable& table) {
    const std::size_t len = centroids.front().size();
    for (const auto& c : centroids)
        if (c.size() != len) return false;
    table.k = centroids.size();
    table.len = len;
    table.t.assign(table.k * len, 0.0);  // no overflow: the centroids already hold k * len values
    for (std::size_t c = 0; c < table.k; ++c)
        for (std::size_t j = 0; j < len; ++j) table.t[j * table.k + c] = centroids[c][j];
    return true;
}

// `dist` holds k scratch values.
std::size_t nearest_in_table(const std::vector<double>& point, const CentroidTable& table, double* dist) {
    const std::size_t k = table.k;
    const std::size_t m = std::min(point.size(), table.len);
    for (std::size_t c = 0; c < k; ++c) dist[c] = -0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double p = point[j];
        const double* row = table.t.data() + j * k;
        for (std::size_t c = 0; c < k; ++c) {
            const double d = p - row[c];
            dist[c] = dist[c] + d * d;
        }
    }
    double best = kNoDistanceYet;
    std::size_t best_index = 0;
    for (std::size_t c = 0; c < k; ++c) {
        if (dist[c] < best) {
            best = dist[c];
            best_index = c;
        }
    }
    return best_index;
}

// Labels of points [begin, end); the table is used when it was built (table.k != 0).
void assign_range(const Rows& points, const Rows& centroids, const CentroidTable& table,
                  std::vector<std::uint64_t>& labels, std::size_t begin, std::size_t end) {
    if (table.k == 0) {
        for (std::size_t i = begin; i < end; ++i) labels[i] = nearest_centroid(points[i], centroids);
        return;
    }
    std::vector<double> dist(table.k);
    for (std::size_t i = begin; i < end; ++i) labels[i] = nearest_in_table(points[i], table, dist.data());
}

void assignment_step(const Rows& points, const Rows& centroids, std::vector<std::uint64_t>& labels) {
    const std::size_t n = points.size();
    CentroidTable table;
    if (!make_table(centroids, table)) table = CentroidTable{};
    // Each piece writes only its own points' labels.
    run_from_threshold(n, [&](std::size_t begin, std::size_t end) {
        assign_range(points, centroids, table, labels, begin, end);
    });
}

// The sum of (a[j] - b[j])^2 over the shorter length, from -0.0 in coordinate order.
double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t m = std::min(a.size(), b.size());
    double s = -0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double d = a[j] - b[j];
        s = s + d * d;
    }
    return s;
}

}  // namespace

std::size_t nearest_centroid(const std::vector<double>& point, const Rows& centroids) {
    double best = kNoDistanceYet;
    std::size_t best_index = 0;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        const double distance = squared_distance(point, centroids[c]);
        if (distance < best) {
            best = distance;
            best_index = c;
        }
    }
    return best_index;
}

KMeansResult run_kmeans(Rows points, std::size_t k, std::size_t max_iters, std::size_t dim, double tolerance) {
    const std::size_t n = points.size();
    KV_ASSERT(k >= 1 && k <= n && points[0].size() == dim);
    const std::size_t step = n / k;

    KMeansResult result;
    result.centroids.reserve(k);
    for (std::size_t c = 0; c < k; ++c) result.centroids.push_back(points[c * step]);
    result.labels.assign(n, 0);

    std::vector<std::uint64_t> labels(n, 0);
    // 64-bit counts: a 32-bit one would overflow past 2^31 points in one cluster.
    std::vector<std::uint64_t> counts(k);
    for (std::size_t iteration = 0; iteration < max_iters; ++iteration) {
        assignment_step(points, result.centroids, labels);

        Rows sums(k, std::vector<double>(dim, +0.0));
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = labels[i];
            const auto& point = points[i];
            counts[c] += 1;
            // Only the first dim coordinates count; a shorter point is a caller fault,
            // reported at its first missing coordinate (whose index is its length).
            if (point.size() < dim) fault_index_out_of_bounds(point.size(), point.size());
            auto& sum = sums[c];
            for (std::size_t j = 0; j < dim; ++j) sum[j] = point[j] + sum[j];
        }

        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] >= 1) {
                const double count = static_cast<double>(counts[c]);
                for (double& v : sums[c]) v = v / count;
            } else {
                sums[c] = points[c * step];  // an empty cluster restarts from its seed point
            }
        }

        double shift = +0.0;
        for (std::size_t c = 0; c < k; ++c) {
            shift = shift + std::sqrt(squared_distance(result.centroids[c], sums[c]));
        }

        result.centroids = std::move(sums);
        std::swap(result.labels, labels);
        if (shift < tolerance) break;
    }

    Rows().swap(points);
    return result;
}

namespace {

constexpr Parameter kParameters[] = {{"data"}, {"k"}, {"max_iters"}, {"tolerance"}};

}  // namespace

constexpr ArgumentSpec kKmeansSpec{"kmeans", kParameters};

CallOutcome kmeans_body(const FastCallArgs& call) {
    KV_TRY(args, bind_fast_arguments(kKmeansSpec, call));
    // All four conversions come before the size check.
    KV_TRY(data, args.convert(0, extract_row_matrix));
    KV_TRY(k, args.convert(1, extract_size));
    KV_TRY(max_iters, args.convert(2, extract_size));
    KV_TRY(tolerance, args.convert(3, extract_float64));

    const std::size_t n = data.size();
    if (k == 0 || k > n) return CallError::value_error("Invalid input data size or cluster count 'k'.");
    const std::size_t dim = data.front().size();

    KMeansResult result = without_gil(
        [&] { return run_kmeans(std::move(data), k, max_iters, dim, tolerance); });
    return matrix_and_labels_to_tuple(result.centroids, result.labels);
}

}  // namespace kelvarin
