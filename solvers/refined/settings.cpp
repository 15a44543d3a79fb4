/*
 * Describes every refined setting in one table of groups and keys, with bounds, per-profile
 * defaults and text, and uses that table both to advertise capabilities and to resolve a request.
 * resolve_settings picks a profile and rejects unknown groups and keys. It checks each given value
 * with check_value, fills the rest from the profile's column of defaults, then reads the runtime
 * block of seed, seed_count, max_seconds and workers. capabilities() renders the same table plus
 * the runtime keys, so a key added to groups() shows up in both. A rejected value throws
 * ProtocolError naming the dotted path of the field.
 */
#include "solvers/refined/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <thread>
#include <vector>

namespace circuva::refined {

using nlohmann::json;

namespace {

// The order matches the columns of Key::defaults; resolve_settings uses a profile's index here to
// pick its defaults.
const std::array<const char*, 3> PROFILES = {"fast", "balanced", "heavy"};

// Order matters: key_capability indexes its array of type names with this enum's value.
enum class Type { INTEGER, NUMBER, BOOLEAN, CHOICE };

struct Key {
  const char* name;
  Type type;
  // Bounds of INTEGER and NUMBER keys. For INTEGER keys they are cast to long long, so they must
  // be whole numbers; BOOLEAN and CHOICE values are checked without them.
  double minimum, maximum;
  std::array<json, 3> defaults;  // fast, balanced, heavy
  const char* description;
  // Used only by CHOICE keys.
  std::vector<std::string> choices = {};
};

struct Group {
  const char* name;
  const char* description;
  std::vector<Key> keys;
};

// The values allowed for candidate_graph.type. They are upper case because check_value upper-cases
// the input before comparing.
const std::vector<std::string> CANDIDATE_TYPES = {"ALPHA",    "DELAUNAY", "DELAUNAY PURE", "NEAREST-NEIGHBOR",
                                                  "POPMUSIC", "QUADRANT"};

// Long because it is a data table: every settings group and key with its bounds, defaults and text.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"refined",
       "The population search: tours kept, children bred, kicks and when a run ends.",
       {
           {"runs",
            Type::INTEGER,
            1,
            64,
            {2, 2, 2},
            "Independent population runs (seeds seed, seed+1, ...); the best tour is kept. Seeds, when set, "
            "overrides it."},
           {"iterations",
            Type::INTEGER,
            0,
            1e9,
            {0, 0, 0},
            "Generations per run at most; 0 leaves the end to the no improvement limit and the time budget."},
           {"no_improvement_limit",
            Type::INTEGER,
            1,
            1e6,
            {15, 30, 100},
            "Generations without a new best tour after which a run ends."},
           {"restarts",
            Type::INTEGER,
            0,
            1e6,
            {1, 4, 20},
            "Times a run that reached the no improvement limit starts again: its best tour among new local optima."},
           {"beam_width", Type::INTEGER, 2, 64, {4, 8, 10}, "Tours kept in the population."},
           {"candidates_per_state", Type::INTEGER, 1, 16, {1, 1, 1}, "Children bred per generation."},
           {"moves_per_candidate",
            Type::INTEGER,
            0,
            1e6,
            {10, 20, 20},
            "Kicked Lin-Kernighan trials on each child (per 1,000 points on larger problems)."},
           {"acceptance_tolerance",
            Type::NUMBER,
            0,
            0.1,
            {0.0, 0.0, 0.0},
            "A child within this fraction of the worst tour's length may replace it (more variety, slower "
            "convergence)."},
           {"initial_trials_per_node",
            Type::NUMBER,
            0,
            20,
            {0.0, 0.0, 0.0},
            "Kicked trials that improve each initial tour, per point."},
           {"initial_kicks_per_node",
            Type::NUMBER,
            0,
            1,
            {0.1, 0.1, 0.1},
            "Initial tours but the first start from it with this many random kicks per point; 0 constructs each anew."},
           {"stall_generations",
            Type::INTEGER,
            0,
            1e6,
            {5, 8, 10},
            "Generations without a new best tour before every tour but the best is kicked; 0 never kicks."},
           {"move_type",
            Type::INTEGER,
            3,
            5,
            {4, 4, 4},
            "Local search steps: 3 = 2-opt and 3-opt steps; 4 and 5 add backtracking on the first levels."},
           {"seconds_per_1000_points",
            Type::NUMBER,
            0.01,
            3600,
            {0.25, 1.8, 9.0},
            "Time budget per 1,000 points when no time limit is set."},
           {"min_default_seconds",
            Type::NUMBER,
            0.05,
            86400,
            {0.25, 1.5, 9.4},
            "Lower bound of that default time budget (small problems usually end earlier, by no_improvement_limit)."},
           {"max_default_seconds",
            Type::NUMBER,
            0.05,
            86400,
            {10.0, 60.0, 300.0},
            "Upper bound of that default time budget."},
       }},
      {"candidate_graph",
       "The candidate edges the local search tries at every point.",
       {
           {"type",
            Type::CHOICE,
            0,
            0,
            {"DELAUNAY", "DELAUNAY", "ALPHA"},
            "How candidates are chosen: ALPHA (1-tree nearness), DELAUNAY, DELAUNAY PURE, NEAREST-NEIGHBOR, POPMUSIC, "
            "QUADRANT.",
            CANDIDATE_TYPES},
           {"max_candidates", Type::INTEGER, 2, 20, {5, 5, 5}, "Candidate edges per point."},
           {"initial_period",
            Type::INTEGER,
            0,
            1e6,
            {0, 0, 0},
            "Subgradient period for ALPHA and DELAUNAY candidates; 0: half the number of points."},
           {"popmusic_solutions",
            Type::INTEGER,
            1,
            100,
            {50, 50, 50},
            "Quick tours whose edges form POPMUSIC candidates."},
       }},
      {"adapter",
       "How the request's floating-point distances become the engine's integers.",
       {
           {"max_edge_units",
            Type::INTEGER,
            1e3,
            1e12,
            {1000000000LL, 1000000000LL, 1000000000LL},
            "The points' bounding-box diagonal becomes at most this many integer units; the scale is a power of ten."},
       }},
      {"lkh_cooperation",
       "The LKH-style run that seeds the population of the LKH + Veranto Refined method.",
       {
           {"seed_time_share",
            Type::NUMBER,
            0.05,
            0.95,
            {0.6, 0.5, 0.3},
            "Share of the time budget after which the LKH-style run's extra threads (with more than one LKH run) "
            "stop; its first thread goes on to the end of its run."},
           {"use_lkh_candidates",
            Type::BOOLEAN,
            0,
            1,
            {false, false, false},
            "The population search uses the LKH parameters' candidate set and max candidates instead of its own "
            "candidate edges."},
       }},
  };
  return g;
}

// Default stream formatting, six significant digits, so 0.1 prints as 0.1 and 1e6 as 1e+06 in
// error messages.
std::string format_number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Works on a sorted copy, so the message lists choices alphabetically whatever the table order;
// {"B","A"} gives ['A', 'B'].
std::string choice_list(const std::vector<std::string>& choices) {
  std::vector<std::string> sorted = choices;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) out += (i ? ", '" : "'") + sorted[i] + "'";
  return out + "]";
}

[[noreturn]] void bad(const std::string& field, const std::string& message) {
  throw ProtocolError("invalid_settings", message, field);
}

// Returns one shared static null when the key is absent, so callers treat an absent member and an
// explicit null alike.
const json& member_or_null(const json& obj, const char* key) {
  static const json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Returns the normalized value stored in the resolved settings: a NUMBER as a double, and a CHOICE
// trimmed and upper-cased, so " delaunay pure " becomes "DELAUNAY PURE".
json check_value(const Key& k, const json& v, const std::string& field) {
  switch (k.type) {
    case Type::INTEGER:
      // The long long cast keeps large bounds such as 1e12 for max_edge_units exact.
      return bounded_integer(v, static_cast<long long>(k.minimum), static_cast<long long>(k.maximum), field);
    case Type::NUMBER: {
      if (!v.is_number()) bad(field, "must be a number");
      const double d = v.get<double>();
      // A NaN fails both comparisons, so isfinite is what rejects it, along with infinities. A
      // JSON integer is accepted here and returned as a double.
      if (!std::isfinite(d) || d < k.minimum || d > k.maximum)
        bad(field, "must be between " + format_number(k.minimum) + " and " + format_number(k.maximum));
      return d;
    }
    case Type::BOOLEAN:
      if (!v.is_boolean()) bad(field, "must be a boolean");
      return v;
    case Type::CHOICE: {
      if (!v.is_string()) bad(field, "must be a string");
      std::string s = v.get<std::string>();
      const auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
      // Input made only of whitespace becomes empty, which matches no choice.
      s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
      if (std::find(k.choices.begin(), k.choices.end(), s) == k.choices.end())
        bad(field, "expected one of " + choice_list(k.choices));
      return s;
    }
  }
  return v;
}

// "auto" or a count of threads.
int workers_value(const json& v, const std::string& field) {
  // hardware_concurrency may return 0 when the count is unknown; max with 1 keeps at least one
  // thread.
  if (v.is_string() && v.get<std::string>() == "auto")
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A float such as 4.0 is refused here, not truncated.
  if (!v.is_number_integer()) bad(field, "must be \"auto\" or an integer");
  return static_cast<int>(bounded_integer(v, 1, 256, field));
}

json key_capability(const Key& k) {
  static const char* type_names[] = {"integer", "number", "boolean", "choice"};
  // The advertised default is the balanced column (index 1), the same profile resolve_settings
  // falls back to.
  json c = {{"type", type_names[static_cast<int>(k.type)]}, {"default", k.defaults[1]}, {"description", k.description}};
  if (k.type == Type::INTEGER || k.type == Type::NUMBER) {
    c["minimum"] = k.type == Type::INTEGER ? json(static_cast<long long>(k.minimum)) : json(k.minimum);
    c["maximum"] = k.type == Type::INTEGER ? json(static_cast<long long>(k.maximum)) : json(k.maximum);
  }
  if (k.type == Type::CHOICE) c["choices"] = k.choices;
  json by_profile = json::object();
  for (size_t p = 0; p < PROFILES.size(); ++p) by_profile[PROFILES[p]] = k.defaults[p];
  c["profile_defaults"] = by_profile;
  return c;
}

}  // namespace

// The unsigned test must come first: get<long long> on a value above LLONG_MAX wraps, and 2^64 - 1
// would read as -1, which could pass the range test.
long long bounded_integer(const json& v, long long lo, long long hi, const std::string& field, const char* code) {
  if (!v.is_number_integer()) throw ProtocolError(code, "must be an integer", field);
  const bool huge = v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi);
  if (huge || v.get<long long>() < lo || v.get<long long>() > hi)
    throw ProtocolError(code, "must be between " + std::to_string(lo) + " and " + std::to_string(hi), field);
  return v.get<long long>();
}

double Settings::budget_seconds(int n) const {
  if (max_seconds) return *max_seconds;
  const double per = number("refined", "seconds_per_1000_points");
  return std::min(number("refined", "max_default_seconds"),
                  std::max(number("refined", "min_default_seconds"), per * n / 1000.0));
}

// overrides reports the fully resolved groups, defaults included, not only what the request gave.
json Settings::effective() const {
  return {{"profile", profile},
          {"overrides", groups},
          {"runtime",
           {{"seed", seed},
            {"seed_count", seed_count},
            {"max_seconds", max_seconds ? json(*max_seconds) : json(nullptr)},
            {"workers", {{"run", workers_run}, {"batch", workers_batch}, {"lkh", workers_lkh}}}}}};
}

Settings resolve_settings(const json& request) {
  Settings s;
  const json& profile = member_or_null(request, "profile");
  if (profile.is_null())
    s.profile = "balanced";
  else if (!profile.is_string())
    bad("profile", "must be a string");
  else
    s.profile = profile.get<std::string>();
  // Profile names are compared exactly, case included, unlike CHOICE values.
  const auto pit = std::find(PROFILES.begin(), PROFILES.end(), s.profile);
  if (pit == PROFILES.end()) bad("profile", "expected fast, balanced, or heavy, got '" + s.profile + "'");
  const auto pi = static_cast<size_t>(pit - PROFILES.begin());

  const json& overrides = member_or_null(request, "overrides");
  if (!overrides.is_null() && !overrides.is_object()) bad("overrides", "must be an object");
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      const bool known =
          std::any_of(groups().begin(), groups().end(), [&](const Group& g) { return it.key() == g.name; });
      if (!known) bad("overrides." + it.key(), "unknown override group");
    }
  }
  s.groups = json::object();
  for (const Group& g : groups()) {
    const std::string gfield = std::string("overrides.") + g.name;
    // When overrides is absent, given is that null, so every key of every group takes its default.
    const json& given = overrides.is_object() ? member_or_null(overrides, g.name) : overrides;
    if (!given.is_null() && !given.is_object()) bad(gfield, "must be an object");
    json resolved = json::object();
    if (given.is_object()) {
      for (auto it = given.begin(); it != given.end(); ++it) {
        const bool known = std::any_of(g.keys.begin(), g.keys.end(), [&](const Key& k) { return it.key() == k.name; });
        if (!known) bad(gfield + "." + it.key(), "unknown setting");
      }
    }
    for (const Key& k : g.keys) {
      // An absent key or an explicit null both take the profile's default.
      const json& v = given.is_object() ? member_or_null(given, k.name) : given;
      resolved[k.name] = v.is_null() ? k.defaults[pi] : check_value(k, v, gfield + "." + k.name);
    }
    s.groups[g.name] = resolved;
  }

  const json& runtime = member_or_null(request, "runtime");
  if (!runtime.is_null() && !runtime.is_object()) bad("runtime", "must be an object");
  const json rt = runtime.is_object() ? runtime : json::object();
  for (auto it = rt.begin(); it != rt.end(); ++it)
    if (it.key() != "seed" && it.key() != "seed_count" && it.key() != "max_seconds" && it.key() != "workers")
      bad("runtime." + it.key(), "unknown setting");
  const json& seed = member_or_null(rt, "seed");
  // The bound 2^53 - 1 keeps the seed exactly representable as a JSON double.
  s.seed = seed.is_null() ? 1 : static_cast<uint64_t>(bounded_integer(seed, 0, (1LL << 53) - 1, "runtime.seed"));
  const json& count = member_or_null(rt, "seed_count");
  // Defaults to the resolved refined.runs, so this step has to follow the loop that fills
  // s.groups.
  s.seed_count = count.is_null() ? s.integer("refined", "runs")
                                 : static_cast<int>(bounded_integer(count, 1, 64, "runtime.seed_count"));
  const json& max_seconds = member_or_null(rt, "max_seconds");
  if (!max_seconds.is_null()) {
    if (!max_seconds.is_number()) bad("runtime.max_seconds", "must be a number or null");
    const double d = max_seconds.get<double>();
    // 604800 s is seven days. Zero is refused; a missing or null max_seconds is the way to get the
    // profile's budget.
    if (!std::isfinite(d) || d <= 0 || d > 604800) bad("runtime.max_seconds", "must be above 0 and at most 604800");
    s.max_seconds = d;
  }
  const json& workers = member_or_null(rt, "workers");
  if (!workers.is_null() && !workers.is_object()) bad("runtime.workers", "must be an object");
  const json w = workers.is_object() ? workers : json::object();
  for (auto it = w.begin(); it != w.end(); ++it)
    if (it.key() != "run" && it.key() != "batch" && it.key() != "lkh")
      bad("runtime.workers." + it.key(), "unknown setting");
  auto worker = [&](const char* key) {
    const json& v = member_or_null(w, key);
    // A missing worker count becomes "auto", the machine's hardware thread count.
    return workers_value(v.is_null() ? json("auto") : v, std::string("runtime.workers.") + key);
  };
  s.workers_run = worker("run");
  s.workers_batch = worker("batch");
  s.workers_lkh = worker("lkh");
  return s;
}

json capabilities() {
  // The rates quoted here repeat the seconds_per_1000_points and max_default_seconds defaults in
  // groups(), so the two must change together.
  json profiles = {
      {"fast",
       {{"description", "A quick good tour: a small population, few generations (about 0.25 s per 1,000 points)."}}},
      {"balanced",
       {{"description", "Close to optimal in seconds: the default (about 1.8 s per 1,000 points, at most 60 s)."}}},
      {"heavy",
       {{"description",
         "The most thorough search: a larger population and more generations (about 9 s per 1,000 points)."}}},
  };
  json g = json::object();
  for (const Group& group : groups()) {
    json keys = json::object();
    for (const Key& k : group.keys) keys[k.name] = key_capability(k);
    g[group.name] = {{"description", group.description}, {"keys", keys}};
  }
  // The empty description is a template; worker() fills in each key's own text.
  const json workers_key = {
      {"type", "workers"}, {"default", "auto"}, {"minimum", 1}, {"maximum", 256}, {"description", ""}};
  auto worker = [&](const char* description) {
    json k = workers_key;
    k["description"] = description;
    return k;
  };
  json runtime = {
      {"seed",
       {{"type", "integer"},
        {"minimum", 0},
        {"maximum", (1LL << 53) - 1},
        {"default", 1},
        {"description",
         "Seed of the search; the same seed gives the same tour when the time budget does not end the search."}}},
      {"seed_count",
       {{"type", "integer"},
        {"nullable", true},
        {"minimum", 1},
        {"maximum", 64},
        {"default", nullptr},
        {"description", "Independent runs with seeds seed, seed+1, ...; empty: the population search's runs."}}},
      {"max_seconds",
       {{"type", "number"},
        {"nullable", true},
        {"exclusive_minimum", 0},
        {"maximum", 604800},
        {"default", nullptr},
        {"description",
         "Time budget in seconds; the best tour so far is answered when it runs out. Empty: the profile's budget "
         "for the problem's size."}}},
      {"workers",
       {{"run", worker("Threads for independent runs: \"auto\" (the machine's cores) or a count.")},
        {"batch", worker("Threads building the initial tours of a run: \"auto\" or a count.")},
        {"lkh", worker("Threads for the LKH-style runs of LKH + Veranto Refined: \"auto\" or a count.")}}},
  };
  return {{"profiles", profiles},
          {"default_profile", "balanced"},
          {"groups", g},
          {"runtime", runtime},
          {"solver_modes", {"refined", "hybrid_refined"}},
          {"metrics", {"EXACT_2D", "EXACT_3D"}}};
}

}  // namespace circuva::refined
