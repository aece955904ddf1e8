// The local outlier factor's neighbour search for many rows at once: blocks of query rows against
// chunks of reference rows (the tiled squared distances for the Euclidean metric, reference rows
// in the vector lanes for the Manhattan and Chebyshev ones), keeping only the candidates that can
// still be among the nearest, selecting in batches. Other exponents skip a pair whose lower bound
// (a vector kernel's distance, scaled) lies beyond the row's current limit before they take its
// powers, and stop a sum of powers once it passes the limit. Each row's neighbours are those of
// knn, bit for bit. Used by the tables (lof_tables.cc) and the scoring (local_outlier_factor.cc);
// safe from any thread over the read-only record.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/lof_distance.h"

namespace zyvo::rt::impl {

class ThreadPool;

// What the search reads of the reference rows besides the rows themselves, one entry per chunk of
// kLofChunkRows rows: the tile tails (tile_tails) where it sums squares, the rows feature by
// feature (lof_chunk_columns) where it sums or maximises differences, nothing where every pair
// takes its powers unbounded. Built once per model; lof_search_layout_bytes is its size.
std::vector<std::vector<double>> lof_search_layout(const double* reference, int n_samples,
                                                   int n_features, double p);
uint64_t lof_search_layout_bytes(int64_t n_samples, int64_t n_features, double p);

// Calls found(row, neighbours, count) once for every query row of [0, rows) of `queries`
// (n_features values each): its k nearest reference rows (fewer when there are fewer), in
// ascending (distance, index) order, as knn gives them. With `self_first` >= 0, query row r is
// reference row self_first + r and is left out of its own search (and k is at most n_samples -
// 1). Blocks of rows run on `pool`'s workers when one is given, so `found` may be called from
// several threads at once, each row once. With a meter, every step the count before the search
// (lof_precompute_steps, lof_row_steps) leaves out is charged to it before it runs: the powers of
// pairs that no bound skips and the selections; past its allowance, LofWorkExceeded. Pairs with
// an awkward reference row are counted before the search, and so are those with an awkward query
// row when the queries are reference rows.
using LofFound = std::function<void(int row, const LofCandidate* neighbours, int count)>;
void lof_search(const AnomalyDetectionNode::Impl& lof, const double* queries, int rows,
                int self_first, int k, ThreadPool* pool, LofWorkMeter* meter,
                const LofFound& found);

}  // namespace zyvo::rt::impl
