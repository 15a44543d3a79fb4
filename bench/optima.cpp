/*
 * Reads the table of known optima in a directory and returns one KnownInstance per row whose
 * problem file exists beside it, in table order. The header row is skipped. Fields are split on
 * any whitespace. The format column is read and then dropped.
 */
#include "bench/optima.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace circuva::bench {

std::vector<KnownInstance> read_known_instances(const std::filesystem::path& dir) {
  const std::filesystem::path table = dir / "optima.tsv";
  std::ifstream in(table);
  if (!in) throw std::runtime_error("cannot read " + table.string());
  std::vector<KnownInstance> out;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    KnownInstance k;
    std::string format, optimum;
    fields >> k.name >> k.type >> k.n >> k.edge_weight_type >> format >> optimum;
    // A blank or whitespace-only row leaves the name empty and is skipped before its optimum is
    // parsed, so it never throws.
    if (k.name.empty()) continue;
    try {
      // std::stoll throws on an empty or non-numeric optimum, and that is rethrown naming the
      // table and the instance. A partly numeric value such as "123x" is accepted as 123.
      k.optimum = std::stoll(optimum);
    } catch (const std::exception&) {
      throw std::runtime_error(table.string() + ": no optimum for " + k.name);
    }
    k.file = dir / (k.name + (k.type == "ATSP" ? ".atsp" : ".tsp"));
    if (std::filesystem::exists(k.file)) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace circuva::bench
