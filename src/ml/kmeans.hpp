// Lloyd's k-means without randomness: cluster c is seeded from point c * (n / k), so equal
// inputs always give equal results, to the bit.
//
// Every sum runs in a fixed order so the result does not depend on the path taken:
// - a squared distance is summed over the shared coordinates from -0.0, compared without
//   a square root, and the strictly smaller one wins (lower index on ties; NaN never wins);
// - a cluster's coordinate sums start at +0.0 and add the points in point order, then are
//   divided by the count; an empty cluster goes back to its seed point;
// - the shift adds each centroid's Euclidean move in cluster order, starting at +0.0.
// Only the assignment step runs on the pool (from PARALLEL_THRESHOLD points): each label is
// independent, so splitting the points cannot change one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/fast_body.hpp"
#include "ml/rows.hpp"

namespace kelvarin {

struct KMeansResult {
    Rows centroids;
    std::vector<std::uint64_t> labels;
};

// Index of the centroid nearest to `point` over the coordinates both have.
std::size_t nearest_centroid(const std::vector<double>& point, const Rows& centroids);

// Runs up to max_iters iterations; 1 <= k <= points.size() and dim = points[0].size().
// Takes the points and frees them before returning. A point shorter than dim faults with
// "index out of bounds" in the first accumulation.
KMeansResult run_kmeans(Rows points, std::size_t k, std::size_t max_iters, std::size_t dim, double tolerance);

KV_DECLARE_FAST_BODY(kKmeansSpec, kmeans_body);

}  // namespace kelvarin
