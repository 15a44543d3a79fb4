// Reading back what LKH-3 wrote: tour, candidate and mTSP solution files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::lkh {

struct VehicleRoute {
  int64_t vehicle_id = 0;         // 1-based, in the order routes were read or split
  std::vector<int> stop_indices;  // 0-based, from the depot; the return is not repeated
  PointList stops;                // the caller's points for stop_indices
  double total_cost = 0.0;        // in the caller's unit
};

struct TourFileResult {
  std::vector<int> indices;  // 0-based, tour order; an mTSP tour may repeat the depot
  PointList points;          // points[indices[k]]
  std::optional<double> length;
  int64_t max_id = 0;                     // the largest id that names a node: n, or n + m - 1 for an mTSP
  std::vector<int64_t> out_of_range_ids;  // ids of the tour section outside 1..max_id, not in indices
  std::vector<int64_t> depot_copy_ids;    // ids above n read as the depot, in tour order
};

struct CandidateRows {
  std::vector<std::vector<int>> candidates;  // per point, 0-based candidate indices
  std::vector<std::vector<int64_t>> alpha;   // aligned with candidates
};

// Unusable lines are skipped and out-of-range ids dropped; only a file that cannot be
// opened is an error (std::runtime_error).
class LKHOutputParser {
 public:
  // LKH-3 solves an mTSP with m vehicles on n + m - 1 nodes: the ids n+1..n+m-1 are copies
  // of the depot. For an mTSP (depot given, 0-based) they are read as the depot, so its
  // indices repeat the depot as a tour that repeats the depot id does.
  static TourFileResult parse_tour_file(const std::string& filepath, const PointList& points,
                                        std::optional<int> depot = std::nullopt, int64_t vehicles = 1);

  // Empty rows when the path is empty, the file is missing or its dimension line does not
  // match num_points. max_width of 0 or less, or absent, means no limit.
  static CandidateRows parse_candidate_file(const std::string& filepath, int64_t num_points,
                                            std::optional<int64_t> max_width = std::nullopt);

  // No routes when the file does not exist. Costs are divided by scale (by 1 when 0).
  // Node ids of route lines outside 1..n are dropped and, when asked, listed.
  static std::vector<VehicleRoute> parse_mtsp_result_file(const std::string& filepath, const PointList& points,
                                                          int64_t scale = 1, int64_t depot_index_1based = 1,
                                                          std::vector<int64_t>* out_of_range_ids = nullptr);

  // Splits one tour at every visit of depot_index (0-based); each route starts with the
  // depot. num_vehicles takes no part in the split.
  static std::vector<std::vector<int>> split_tour_by_depot(const std::vector<int>& indices, int depot_index,
                                                           int64_t num_vehicles);
};

// The parser keeps whatever it can read; these decide whether that is a solution. Each
// returns nothing for a valid one, else the first fault found, naming 1-based node ids.
//
// A TSP tour visits every point exactly once. An mTSP tour (depot given, 0-based) visits
// every other point exactly once and the depot at least once, each copy of the depot at most
// once.
std::optional<std::string> tour_fault(const TourFileResult& tour, int64_t num_points,
                                      std::optional<int> depot = std::nullopt);
// Vehicle routes serve every point but the depot exactly once, and each starts at the
// depot without returning to it on the way.
std::optional<std::string> vehicle_routes_fault(const std::vector<VehicleRoute>& routes, int64_t num_points, int depot,
                                                const std::vector<int64_t>& out_of_range_ids = {});

}  // namespace circuva::lkh
