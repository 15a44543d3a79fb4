// The "solve-json" command: reads the solve request, runs the refined search and builds the
// success answer.
#pragma once

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "population.hpp"
#include "solvers/refined/settings.hpp"

namespace circuva::refined {

// The population search's parameters from resolved settings (no deadline or initial tour).
engine::PopulationParams population_params(const Settings& s);

// Throws ProtocolError for a refused request. The time budget counts from `started` (when the
// request had arrived). `stop` (may be null) ends the search early with its best tour.
nlohmann::json solve(const nlohmann::json& request, std::chrono::steady_clock::time_point started,
                     const std::atomic<bool>* stop);

// Solves a fixed small instance and checks the tour; the "--self-check" answer's "checks".
nlohmann::json self_check();

}  // namespace circuva::refined
