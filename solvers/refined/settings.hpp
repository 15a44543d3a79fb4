// Settings of the refined solver: profiles, override groups and runtime keys, their
// description for the settings form ("capabilities") and their resolution against a profile.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace circuva::refined {

inline constexpr int PROTOCOL_SCHEMA_VERSION = 1;
inline constexpr const char* ENGINE_VERSION = "circuva-engine 1.0 (population search, partition crossover)";

// A refused request: the protocol's error object. `field` is the dotted path at fault, if any.
struct ProtocolError : std::runtime_error {
  ProtocolError(std::string code_, const std::string& message, std::string field_ = {})
      : std::runtime_error(message), code(std::move(code_)), field(std::move(field_)) {}
  std::string code;
  std::string field;
};

struct Settings {
  std::string profile;
  nlohmann::json groups;  // every override group with every key, resolved
  uint64_t seed = 1;
  int seed_count = 1;  // independent runs
  std::optional<double> max_seconds;
  int workers_run = 1, workers_batch = 1, workers_lkh = 1;

  double number(const char* group, const char* key) const { return groups.at(group).at(key).get<double>(); }
  int integer(const char* group, const char* key) const { return groups.at(group).at(key).get<int>(); }
  // The time budget of a solve of n points: runtime.max_seconds, else the profile's default.
  double budget_seconds(int n) const;
  nlohmann::json effective() const;
};

// Reads "profile", "overrides" and "runtime" of a settings or solve request. Throws ProtocolError
// ("invalid_settings" naming the field) on an unknown profile, group or key, or a bad value.
Settings resolve_settings(const nlohmann::json& request);

// Profiles, groups, keys and runtime keys: type, range, default(s) and a one-line description.
nlohmann::json capabilities();

// Checks that a value is an integer (JSON integer, not boolean) within [lo, hi]; throws
// "invalid_settings" naming `field`.
long long bounded_integer(const nlohmann::json& v, long long lo, long long hi, const std::string& field,
                          const char* code = "invalid_settings");

}  // namespace circuva::refined
