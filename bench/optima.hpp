// The TSPLIB instances listed in a directory's optima.tsv, for the benches that measure gaps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace circuva::bench {

struct KnownInstance {
  std::string name;
  std::string type;              // TSP / ATSP
  std::string edge_weight_type;  // EUC_2D, GEO, EXPLICIT, ...
  int n = 0;
  int64_t optimum = 0;
  std::filesystem::path file;  // <name>.tsp or <name>.atsp in the same directory
};

// Every row of `dir`/optima.tsv whose problem file exists, in the table's order. Throws
// std::runtime_error when the table cannot be read or a row is malformed.
std::vector<KnownInstance> read_known_instances(const std::filesystem::path& dir);

}  // namespace circuva::bench
