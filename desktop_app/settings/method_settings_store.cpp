/*
 * Checks, normalizes, migrates and stores the method settings document. normalize_settings accepts
 * only a document with the current schema version and rebuilds it in a fixed member order, filling
 * defaults and bounding the LKH values. migrate_legacy_settings maps an older flat layout onto the
 * defaults, collecting notes on what changed or was dropped, and then passes the result through
 * normalize_settings. MethodSettingsStore keeps the current document and the notes of its last
 * load under a recursive mutex. load reads the file, or gives the defaults when it is absent. save
 * normalizes, writes a synced temporary file beside the target and replaces the target with it.
 */
#include "desktop_app/settings/method_settings_store.hpp"

#include "common/file_io.hpp"
#include "common/json_limits.hpp"
#include "common/lenient_json.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "common/text.hpp"

namespace circuva::settings {
namespace {

using OrderedJson = SettingsDocument;

struct IntRule {
  const char* key;
  const char* legacy_key;
  int64_t default_value;
  int64_t minimum;
  int64_t maximum;
};

// choice() trims and upper-cases its input before looking it up, so entries here must be upper
// case; only the outer blanks are trimmed, so "delaunay  pure" with two inner spaces is refused.
const std::vector<std::string> CANDIDATE_SET_CHOICES = {"ALPHA", "DELAUNAY", "DELAUNAY PURE", "POPMUSIC", "QUADRANT"};
const std::vector<std::string> AIR_EDGE_WEIGHT_CHOICES = {"EUC_2D", "EXACT_2D"};
// Both the allowed group names and the order in which normalized_overrides and make_defaults write
// the groups.
const std::vector<std::string> OVERRIDE_GROUPS = {"adapter", "refined", "candidate_graph", "lkh_cooperation"};

// The ten LKH members in document order, with their older camelCase names.
struct LkhMember {
  const char* key;
  const char* legacy_key;
};
// legacy_key is read only by migration and by lkh_legacy_view; "runs" has the same name in both
// layouts.
const std::vector<LkhMember> LKH_MEMBERS = {
    {"move_type", "moveType"},
    {"patching_c", "patchingC"},
    {"patching_a", "patchingA"},
    {"runs", "runs"},
    {"max_trials", "maxTrials"},
    {"candidate_set_type", "candidateSetType"},
    {"air_edge_weight_type", "lkhAirEdgeWeightType"},
    {"max_candidates", "maxCandidates"},
    {"initial_period", "initialPeriod"},
    {"popmusic_solutions", "popmusicSolutions"},
};

// Pairs of an old top-level key and its key inside veranto_refined.overrides.refined. Migration
// copies these values unchecked, and normalization only requires that the group is an object.
const std::vector<std::pair<std::string, std::string>> LEGACY_REFINED_KEYS = {
    {"refined_runs", "runs"},
    {"ils_iterations", "iterations"},
    {"ils_no_improvement_limit", "no_improvement_limit"},
    {"beam_width", "beam_width"},
    {"num_candidates", "candidates_per_state"},
    {"ils_move_iterations", "moves_per_candidate"},
    {"acceptance_tolerance_base", "acceptance_tolerance"},
};

// normalized_lkh starts from these values, so each must lie within the bounds it checks, or an
// absent member would be refused.
OrderedJson make_lkh_defaults() {
  OrderedJson lkh = OrderedJson::object();
  lkh["move_type"] = 5;
  lkh["patching_c"] = 1;
  lkh["patching_a"] = 1;
  lkh["runs"] = 1;
  lkh["max_trials"] = 1;
  lkh["candidate_set_type"] = "DELAUNAY";
  lkh["air_edge_weight_type"] = "EUC_2D";
  lkh["max_candidates"] = 5;
  lkh["initial_period"] = 100;
  lkh["popmusic_solutions"] = 50;
  return lkh;
}

// Built in the same member order that normalize_settings writes, so the defaults and a normalized
// document serialize alike.
OrderedJson make_defaults() {
  OrderedJson doc = OrderedJson::object();
  doc["settings_schema_version"] = SETTINGS_FILE_SCHEMA_VERSION;
  doc["selected_method"] = "Veranto Refined";
  OrderedJson refined = OrderedJson::object();
  refined["profile"] = "balanced";
  OrderedJson overrides = OrderedJson::object();
  for (const auto& group : OVERRIDE_GROUPS) overrides[group] = OrderedJson::object();
  refined["overrides"] = overrides;
  OrderedJson runtime = OrderedJson::object();
  runtime["seed"] = 1;
  runtime["seed_count"] = nullptr;
  runtime["max_seconds"] = nullptr;
  runtime["workers"] = OrderedJson{{"run", "auto"}, {"batch", "auto"}, {"lkh", "auto"}};
  refined["runtime"] = runtime;
  doc["veranto_refined"] = refined;
  doc["lkh"] = make_lkh_defaults();
  return doc;
}

// ['a', 'b'] in ascending code-point order (byte order of UTF-8 is code-point order).
std::string quoted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// Collects names in the object's own member order; quoted_list sorts them later for the message.
std::vector<std::string> unknown_members(const OrderedJson& object, const std::vector<std::string>& allowed) {
  std::vector<std::string> unknown;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) unknown.push_back(it.key());
  }
  return unknown;
}

// Reports every unknown name at once, e.g. "unknown fields: ['x', 'y']", under the given field.
void check_no_unknown(const OrderedJson& object, const std::vector<std::string>& allowed, const std::string& field,
                      const char* what = "unknown fields: ") {
  auto unknown = unknown_members(object, allowed);
  if (!unknown.empty()) throw MethodSettingsError(field, what + quoted_list(unknown));
}

// Returns the same value so a caller can check and bind it in one step.
const OrderedJson& require_object(const OrderedJson& value, const std::string& field) {
  if (!value.is_object()) throw MethodSettingsError(field, "must be an object");
  return value;
}

OrderedJson bounded_int(const OrderedJson& value, const std::string& field, int64_t minimum, int64_t maximum) {
  // JSON booleans are a type of their own here, and 5.0 parses as a float: both are refused.
  if (!value.is_number_integer()) throw MethodSettingsError(field, "must be an integer");
  bool in_range;
  // nlohmann keeps non-negative parsed integers as unsigned; comparing them as uint64_t avoids
  // wrapping a value above INT64_MAX into a negative int64_t. An unsigned value can fit only when
  // maximum is non-negative, and it is at least any minimum of zero or below. Example: 2^63
  // against [3, 5] fails on maximum.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    in_range =
        maximum >= 0 && v <= static_cast<uint64_t>(maximum) && (minimum <= 0 || v >= static_cast<uint64_t>(minimum));
  } else {
    int64_t v = value.get<int64_t>();
    in_range = v >= minimum && v <= maximum;
  }
  if (!in_range) {
    throw MethodSettingsError(field, "must be between " + std::to_string(minimum) + " and " + std::to_string(maximum));
  }
  // The value is passed back unchanged, keeping its signed or unsigned kind.
  return value;
}

OrderedJson choice(const OrderedJson& value, const std::string& field, const std::vector<std::string>& choices) {
  if (!value.is_string()) throw MethodSettingsError(field, "must be a string");
  std::string normalised = to_upper_ascii(trim(value.get_ref<const std::string&>()));
  if (std::find(choices.begin(), choices.end(), normalised) == choices.end()) {
    throw MethodSettingsError(field, "expected one of " + quoted_list(choices));
  }
  // Returns the normalized text, so " delaunay " is stored as "DELAUNAY".
  return normalised;
}

// An integer in the document's sense: 2.0 and true are not 2.
bool is_schema_version_2(const OrderedJson& value) {
  // The integer test comes first because nlohmann compares 2.0 equal to 2.
  return value.is_number_integer() && value == OrderedJson(SETTINGS_FILE_SCHEMA_VERSION);
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

// Two 32-bit draws printed in hex without padding, so the text is up to 16 digits long; it gives
// each temporary file of save a name unlikely to clash.
std::string random_part() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> dist;
  std::ostringstream out;
  out << std::hex << dist(device) << dist(device);
  return out.str();
}

// Loops over partial writes and retries on EINTR; err is set only when false is returned.
bool write_all(int fd, const std::string& data, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends to out without clearing it. When the open fails, err takes errno as left by that open; a
// read error closes the descriptor before returning.
bool read_file(const std::filesystem::path& path, std::string* out, int* err) {
  int fd = file_io::open_read(path);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

const SettingsDocument& DEFAULT_SETTINGS() {
  // A function-local static, built once on first use; C++ makes that first initialization safe
  // across threads.
  static const SettingsDocument defaults = make_defaults();
  return defaults;
}

// what() reads "field: message", e.g. "lkh.runs: must be between 1 and 20".
MethodSettingsError::MethodSettingsError(std::string field_, std::string message_)
    : std::invalid_argument(field_ + ": " + message_), field(std::move(field_)), message(std::move(message_)) {}

namespace {

void check_schema_version(const OrderedJson& document) {
  // An absent version and a wrong one give the same error.
  if (!document.contains("settings_schema_version") || !is_schema_version_2(document["settings_schema_version"])) {
    throw MethodSettingsError("settings_schema_version", "expected " + std::to_string(SETTINGS_FILE_SCHEMA_VERSION));
  }
}

// The selected method; the retired escape polish becomes the refined polish after LKH.
OrderedJson normalized_method(const OrderedJson& document) {
  // An absent selected_method means "Veranto Refined". The retired name is replaced before the
  // check, so it passes as its successor.
  OrderedJson method =
      document.contains("selected_method") ? document["selected_method"] : OrderedJson("Veranto Refined");
  if (method == OrderedJson(RETIRED_ESCAPE_POLISH_METHOD)) method = "LKH + Veranto Refined";
  // is_string is tested first because get<std::string> would throw a type error on any other
  // value.
  if (!method.is_string() || std::find(SELECTABLE_METHODS.begin(), SELECTABLE_METHODS.end(),
                                       method.get<std::string>()) == SELECTABLE_METHODS.end()) {
    throw MethodSettingsError("selected_method",
                              "expected one of " + quoted_list(SELECTABLE_METHODS) + ", got " + quoted_text_of(method));
  }
  return method;
}

OrderedJson normalized_profile(const OrderedJson& refined_in) {
  OrderedJson profile = refined_in.contains("profile") ? refined_in["profile"] : OrderedJson("balanced");
  if (!profile.is_string() || std::find(REFINED_PROFILES.begin(), REFINED_PROFILES.end(), profile.get<std::string>()) ==
                                  REFINED_PROFILES.end()) {
    throw MethodSettingsError("veranto_refined.profile",
                              "expected fast, balanced, or heavy, got " + quoted_text_of(profile));
  }
  return profile;
}

// Every override group, in its fixed order, an empty object where none came.
OrderedJson normalized_overrides(const OrderedJson& refined_in) {
  // Unknown groups are refused with the prefix "unknown groups: ". The members inside a group are
  // not inspected here, only that each group is an object.
  OrderedJson overrides_in = refined_in.contains("overrides") ? refined_in["overrides"] : OrderedJson::object();
  require_object(overrides_in, "veranto_refined.overrides");
  check_no_unknown(overrides_in, OVERRIDE_GROUPS, "veranto_refined.overrides", "unknown groups: ");
  OrderedJson overrides = OrderedJson::object();
  for (const auto& group : OVERRIDE_GROUPS) {
    OrderedJson content = overrides_in.contains(group) ? overrides_in[group] : OrderedJson::object();
    require_object(content, "veranto_refined.overrides." + group);
    overrides[group] = content;
  }
  return overrides;
}

// The runtime section copied as it came, missing members appended.
OrderedJson normalized_runtime(const OrderedJson& refined_in) {
  // seed, seed_count and max_seconds are neither typed nor bounded here; only the workers members
  // are checked by name.
  OrderedJson runtime = refined_in.contains("runtime") ? refined_in["runtime"] : OrderedJson::object();
  require_object(runtime, "veranto_refined.runtime");
  if (!runtime.contains("seed")) runtime["seed"] = 1;
  if (!runtime.contains("seed_count")) runtime["seed_count"] = nullptr;
  if (!runtime.contains("max_seconds")) runtime["max_seconds"] = nullptr;
  OrderedJson workers_in = runtime.contains("workers") ? runtime["workers"] : OrderedJson::object();
  require_object(workers_in, "veranto_refined.runtime.workers");
  check_no_unknown(workers_in, {"run", "batch", "lkh"}, "veranto_refined.runtime.workers");
  OrderedJson workers = OrderedJson::object();
  // Rebuilds workers as run, batch, lkh. An existing workers member keeps its place in runtime, a
  // missing one is appended: {"max_seconds": 60} becomes max_seconds, seed, seed_count, workers.
  for (const char* member : {"run", "batch", "lkh"}) {
    workers[member] = workers_in.contains(member) ? workers_in[member] : OrderedJson("auto");
  }
  runtime["workers"] = workers;
  // Checked after the fill, which adds only allowed members, so only the members that came in can
  // be refused.
  check_no_unknown(runtime, {"seed", "workers", "seed_count", "max_seconds"}, "veranto_refined.runtime");
  return runtime;
}

// The ten LKH members, each bounded, the defaults filling those that did not come.
OrderedJson normalized_lkh(const OrderedJson& document) {
  OrderedJson lkh_in = document.contains("lkh") ? document["lkh"] : OrderedJson::object();
  require_object(lkh_in, "lkh");
  std::vector<std::string> lkh_keys;
  for (const auto& member : LKH_MEMBERS) lkh_keys.emplace_back(member.key);
  check_no_unknown(lkh_in, lkh_keys, "lkh");
  OrderedJson filled = make_lkh_defaults();
  // Overlaying input keys onto the defaults keeps the defaults' order, since every allowed key
  // already exists there. Example: {"runs": 3} gives the defaults with runs 3.
  for (auto it = lkh_in.begin(); it != lkh_in.end(); ++it) filled[it.key()] = it.value();
  OrderedJson lkh = OrderedJson::object();
  // The bounds are checked in this order, so the first bad member here is the one reported. The
  // output order is fixed whatever order the input had.
  lkh["move_type"] = bounded_int(filled["move_type"], "lkh.move_type", 3, 5);
  lkh["patching_c"] = bounded_int(filled["patching_c"], "lkh.patching_c", 0, 5);
  lkh["patching_a"] = bounded_int(filled["patching_a"], "lkh.patching_a", 0, 5);
  lkh["runs"] = bounded_int(filled["runs"], "lkh.runs", 1, 20);
  lkh["max_trials"] = bounded_int(filled["max_trials"], "lkh.max_trials", 1, 1000000);
  lkh["candidate_set_type"] = choice(filled["candidate_set_type"], "lkh.candidate_set_type", CANDIDATE_SET_CHOICES);
  lkh["air_edge_weight_type"] =
      choice(filled["air_edge_weight_type"], "lkh.air_edge_weight_type", AIR_EDGE_WEIGHT_CHOICES);
  lkh["max_candidates"] = bounded_int(filled["max_candidates"], "lkh.max_candidates", 1, 100);
  lkh["initial_period"] = bounded_int(filled["initial_period"], "lkh.initial_period", 1, 1000000);
  lkh["popmusic_solutions"] = bounded_int(filled["popmusic_solutions"], "lkh.popmusic_solutions", 1, 100);
  return lkh;
}

}  // namespace

// Checks run in this order, and the first failure is the one reported: unknown root members,
// schema version, method, the refined section, then lkh. The result is a new document, so nothing
// unchecked at root level passes through.
SettingsDocument normalize_settings(const SettingsDocument& document) {
  if (!document.is_object()) throw MethodSettingsError(SETTINGS_FILE_FIELD, "root value must be an object");
  check_no_unknown(document, {"lkh", "veranto_refined", "selected_method", "settings_schema_version"},
                   SETTINGS_FILE_FIELD);
  check_schema_version(document);
  OrderedJson method = normalized_method(document);

  // Unlike lkh, the refined section has no default, and its absence is reported like a wrong type.
  if (!document.contains("veranto_refined")) throw MethodSettingsError("veranto_refined", "must be an object");
  const OrderedJson& refined_in = require_object(document["veranto_refined"], "veranto_refined");
  check_no_unknown(refined_in, {"profile", "runtime", "overrides"}, "veranto_refined");
  OrderedJson refined = OrderedJson::object();
  refined["profile"] = normalized_profile(refined_in);
  refined["overrides"] = normalized_overrides(refined_in);
  refined["runtime"] = normalized_runtime(refined_in);
  OrderedJson lkh = normalized_lkh(document);

  OrderedJson out = OrderedJson::object();
  out["settings_schema_version"] = SETTINGS_FILE_SCHEMA_VERSION;
  out["selected_method"] = method;
  out["veranto_refined"] = refined;
  out["lkh"] = lkh;
  return out;
}

MigrationResult migrate_legacy_settings(const SettingsDocument& legacy) {
  if (!legacy.is_object()) throw MethodSettingsError(SETTINGS_FILE_FIELD, "root value must be an object");
  // Starts from the defaults, so anything the legacy file lacks keeps its default value.
  OrderedJson doc = DEFAULT_SETTINGS();
  std::vector<std::string> notes;

  std::string legacy_method = "Veranto Refined";
  // The snake_case name wins over the camelCase one; a value is_empty_value rejects is skipped and
  // the next name is tried.
  for (const char* key : {"selected_method", "selectedMethod"}) {
    if (legacy.contains(key) && !is_empty_value(legacy[key])) {
      legacy_method = text_of(legacy[key]);
      break;
    }
  }
  struct Mapping {
    const char* legacy;
    const char* method;
    const char* profile;
  };
  // Exact, case-sensitive matches. "Veranto Fast", for example, becomes "Veranto Refined" with
  // profile "fast". An unmatched name keeps Veranto Refined balanced and adds a note.
  static const Mapping mappings[] = {
      {"Veranto Algorithm", "Veranto Refined", "fast"},
      {"Veranto Fast", "Veranto Refined", "fast"},
      {"Nearest Neighbor", "Veranto Refined", "fast"},
      {"LKH + Veranto Escape Polish", "LKH + Veranto Refined", "fast"},
      {"LKH + Veranto Refined", "LKH + Veranto Refined", "balanced"},
      {"Veranto Refined (heavy)", "Veranto Refined", "heavy"},
      {"Veranto Refined", "Veranto Refined", "balanced"},
      {"LKH-3.0.10", "LKH-3.0.10", "balanced"},
  };
  std::string method = "Veranto Refined";
  std::string profile = "balanced";
  bool known = false;
  for (const auto& m : mappings) {
    if (legacy_method == m.legacy) {
      method = m.method;
      profile = m.profile;
      known = true;
      break;
    }
  }
  if (!known) {
    notes.push_back("Unknown legacy method '" + legacy_method + "' was migrated to Veranto Refined balanced.");
  }
  doc["selected_method"] = method;
  doc["veranto_refined"]["profile"] = profile;

  // Keys accounted for so far; every other legacy key is reported as retired.
  std::set<std::string> consumed = {"selected_method", "selectedMethod"};
  for (const auto& [old_key, new_key] : LEGACY_REFINED_KEYS) {
    if (legacy.contains(old_key)) {
      doc["veranto_refined"]["overrides"]["refined"][new_key] = legacy[old_key];
      consumed.insert(old_key);
    }
  }
  for (const auto& member : LKH_MEMBERS) {
    if (!legacy.contains(member.legacy_key)) continue;
    consumed.insert(member.legacy_key);
    const OrderedJson& value = legacy[member.legacy_key];
    // NEAREST-NEIGHBOR leaves the default DELAUNAY in place. Its key is already consumed, so it is
    // not listed again as retired.
    if (std::string(member.legacy_key) == "candidateSetType" && value.is_string() &&
        to_upper_ascii(trim(value.get_ref<const std::string&>())) == "NEAREST-NEIGHBOR") {
      notes.push_back("Retired NEAREST-NEIGHBOR candidate setting was migrated to DELAUNAY.");
      continue;
    }
    // Copied as it is; the final normalize_settings bounds it, so a bad legacy value makes the
    // whole migration throw.
    doc["lkh"][member.key] = value;
  }

  std::vector<std::string> retired;
  for (auto it = legacy.begin(); it != legacy.end(); ++it) {
    if (!consumed.count(it.key())) retired.push_back(it.key());
  }
  if (!retired.empty()) {
    std::sort(retired.begin(), retired.end());
    std::string note = "Retired legacy settings without equivalent Rust semantics: ";
    for (size_t i = 0; i < retired.size(); ++i) {
      if (i) note += ", ";
      note += retired[i];
    }
    notes.push_back(note);
  }
  // Normalizing checks the copied LKH values and puts the migrated document in the canonical form
  // that load stores.
  return {normalize_settings(doc), std::move(notes)};
}

SettingsDocument refined_settings_payload(const SettingsDocument& document) {
  // The whole document is checked even though only the refined section is returned.
  return normalize_settings(document)["veranto_refined"];
}

SettingsDocument lkh_legacy_view(const SettingsDocument& document) {
  OrderedJson normalised = normalize_settings(document);
  OrderedJson view = OrderedJson::object();
  // camelCase keys carrying the normalized values, so string choices come back upper case.
  for (const auto& member : LKH_MEMBERS) view[member.legacy_key] = normalised["lkh"][member.key];
  return view;
}

MethodSettingsStore::MethodSettingsStore(const std::filesystem::path& path) : current_(DEFAULT_SETTINGS()) {
  std::error_code ec;
  // Falls back to the given path when it cannot be made absolute, and to its lexically normal form
  // when weakly_canonical fails.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  path_ = ec ? absolute.lexically_normal() : canonical;
}

// The lock is held for the whole read. Any throw leaves current_ and notes_ as they were.
SettingsDocument MethodSettingsStore::load() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::error_code ec;
  const bool present = std::filesystem::exists(path_, ec);
  if (ec) throw MethodSettingsError(SETTINGS_FILE_FIELD, ec.message());
  // A missing file is not an error: the state resets to the defaults and any old notes are
  // cleared.
  if (!present) {
    current_ = DEFAULT_SETTINGS();
    notes_.clear();
    return DEFAULT_SETTINGS();
  }

  std::string text;
  int read_err = 0;
  if (!read_file(path_, &text, &read_err)) throw MethodSettingsError(SETTINGS_FILE_FIELD, system_error_text(read_err));
  // A hand-edited file nested absurdly deep must not crash the start-up.
  auto read = read_bounded_json<OrderedJson>(text);
  if (!read.value) throw MethodSettingsError(SETTINGS_FILE_FIELD, read.message);
  OrderedJson root = std::move(*read.value);
  if (!root.is_object()) throw MethodSettingsError(SETTINGS_FILE_FIELD, "root value must be an object");

  OrderedJson document;
  std::vector<std::string> notes;
  // A document with the current version that fails normalization throws; it is not retried as a
  // legacy layout.
  if (root.contains("settings_schema_version") && is_schema_version_2(root["settings_schema_version"])) {
    document = normalize_settings(root);
  } else {
    // Any other version, a later one included, is read as the older layout.
    auto migrated = migrate_legacy_settings(root);
    document = std::move(migrated.document);
    notes = std::move(migrated.notes);
  }
  current_ = document;
  notes_ = std::move(notes);
  return document;
}

SettingsDocument MethodSettingsStore::save(const SettingsDocument& document) {
  // Normalizing and serializing happen before the lock, so an invalid document fails without
  // touching the file. dump throws on strings that are not valid UTF-8, and that error is reported
  // as a MethodSettingsError.
  OrderedJson normalised = normalize_settings(document);
  std::string text;
  try {
    text = normalised.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw MethodSettingsError(SETTINGS_FILE_FIELD, e.what());
  }

  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::filesystem::path folder = path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw MethodSettingsError(SETTINGS_FILE_FIELD, ec.message());

  std::filesystem::path temp_name = ".";
  temp_name += path_.filename();
  temp_name += "." + random_part() + ".tmp";
  const std::filesystem::path temp = folder / temp_name;
  int fd = file_io::open_write(temp, true);
  if (fd < 0) throw MethodSettingsError(SETTINGS_FILE_FIELD, system_error_text(errno));

  int err = 0;
  bool ok = write_all(fd, text, &err);
  // The data is synced before the replace so the new name never points at unwritten content. Later
  // steps record errno only while ok still holds, so the first failure's errno is the one
  // reported.
  if (ok && !file_io::sync(fd)) {
    err = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok && !file_io::replace(temp, path_)) {
    err = errno;
    ok = false;
  }
  // On any failure the temporary file is removed and the old settings file stays in place, as does
  // current_.
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw MethodSettingsError(SETTINGS_FILE_FIELD, system_error_text(err));
  }
  // Make the rename itself durable; a failure here does not undo the save.
  file_io::sync_directory(folder);

  // The cached document changes only after the replace succeeded. Notes are cleared because the
  // saved document is already in the current layout.
  current_ = normalised;
  notes_.clear();
  return normalised;
}

// Returns a copy taken under the lock, so a caller never sees a half-finished load or save.
SettingsDocument MethodSettingsStore::current() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return current_;
}

std::vector<std::string> MethodSettingsStore::migration_notes() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return notes_;
}

}  // namespace circuva::settings
