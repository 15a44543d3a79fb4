// Rules, messages, migration and file handling of the versioned method settings.
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/settings/method_settings_store.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using circuva::settings::DEFAULT_SETTINGS;
using circuva::settings::lkh_legacy_view;
using circuva::settings::MethodSettingsError;
using circuva::settings::MethodSettingsStore;
using circuva::settings::migrate_legacy_settings;
using circuva::settings::normalize_settings;
using circuva::settings::refined_settings_payload;
using OrderedJson = circuva::settings::SettingsDocument;

namespace {

// The defaults exactly as the store writes them.
const char* const DEFAULT_FILE_TEXT = R"({
  "settings_schema_version": 2,
  "selected_method": "Veranto Refined",
  "veranto_refined": {
    "profile": "balanced",
    "overrides": {
      "adapter": {},
      "refined": {},
      "candidate_graph": {},
      "lkh_cooperation": {}
    },
    "runtime": {
      "seed": 1,
      "seed_count": null,
      "max_seconds": null,
      "workers": {
        "run": "auto",
        "batch": "auto",
        "lkh": "auto"
      }
    }
  },
  "lkh": {
    "move_type": 5,
    "patching_c": 1,
    "patching_a": 1,
    "runs": 1,
    "max_trials": 1,
    "candidate_set_type": "DELAUNAY",
    "air_edge_weight_type": "EUC_2D",
    "max_candidates": 5,
    "initial_period": 100,
    "popmusic_solutions": 50
  }
}
)";

// Builds the smallest document that normalisation accepts: the version and the veranto_refined
// object are both required, as the version_absent and refined_absent cases show. Normalising it
// must give exactly DEFAULT_SETTINGS, so every other member has a default.
OrderedJson minimal_v2() { return OrderedJson::parse(R"({"settings_schema_version": 2, "veranto_refined": {}})"); }

// Reads in binary mode so the bytes are compared exactly, for example with DEFAULT_FILE_TEXT,
// without any newline translation.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens in binary mode and truncates, so write_text(file, "") leaves a zero-length file; the load
// tests rely on that for their empty case.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The names are sorted so a listing can be compared with a fixed vector. Tests use it to prove
// that a save left only the target file and no temporary file beside it.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<circuva::test::TempDir>("settings_test");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  std::unique_ptr<circuva::test::TempDir> temp_;
  fs::path dir_;
};

// ---------------------------------------------------------------- normalisation

TEST(NormalizeSettings, DefaultsAreNormalAndStable) {
  // Normalisation of the defaults is a no-op, so DEFAULT_SETTINGS is already in normal form.
  EXPECT_EQ(normalize_settings(DEFAULT_SETTINGS()), DEFAULT_SETTINGS());
  // Pins the on-disk format: a two-space indent, the member order shown in DEFAULT_FILE_TEXT, and
  // one trailing newline.
  EXPECT_EQ(DEFAULT_SETTINGS().dump(2) + "\n", DEFAULT_FILE_TEXT);
  // The smallest valid document fills every default, in the fixed member order.
  OrderedJson normal = normalize_settings(minimal_v2());
  // The dumped text is compared rather than the values alone, so the member order of the filled
  // document is checked as well.
  EXPECT_EQ(normal.dump(), DEFAULT_SETTINGS().dump());
  // A second pass gives the same text, so normalize_settings is idempotent on its own output.
  EXPECT_EQ(normalize_settings(normal).dump(), normal.dump());
}

// One rejected input. The change lambda edits a copy of minimal_v2, and field and message are the
// exact parts that the thrown MethodSettingsError must carry.
struct RuleCase {
  const char* name;
  std::function<void(OrderedJson&)> change;
  const char* field;
  const char* message;
};

class NormalizeRuleTest : public ::testing::TestWithParam<RuleCase> {};

// Every case must throw. what() is the field, then ": ", then the message, and the field is a
// dotted path such as lkh.runs or a file name for top-level errors.
TEST_P(NormalizeRuleTest, FailsWithFieldAndMessage) {
  const RuleCase& c = GetParam();
  OrderedJson doc = minimal_v2();
  c.change(doc);
  try {
    normalize_settings(doc);
    // This line is reached only if normalisation accepted the changed document; the dump shows
    // what got through.
    FAIL() << "accepted " << doc.dump();
  } catch (const MethodSettingsError& e) {
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(std::string(e.what()), std::string(c.field) + ": " + c.message);
  }
}

// Allowed values appear sorted in the message. Unlike the selected_method messages, a bad
// candidate set type reports no "got ..." suffix.
const char* const CANDIDATE_CHOICES = "expected one of ['ALPHA', 'DELAUNAY', 'DELAUNAY PURE', 'POPMUSIC', 'QUADRANT']";
const char* const METHOD_CHOICES = "expected one of ['LKH + Veranto Refined', 'LKH-3.0.10', 'Veranto Refined']";

// The name generator uses each case's name, so a failure is reported as, for example,
// Rules/NormalizeRuleTest.runs_high.
INSTANTIATE_TEST_SUITE_P(
    Rules, NormalizeRuleTest,
    ::testing::
        Values(
            RuleCase{"unknown_top_level",
                     [](OrderedJson& d) {
                       // The two unknown keys are reported in sorted order ('maxTrials' before
                       // 'moveType'), not in the order they were added.
                       d["moveType"] = 4;
                       d["maxTrials"] = 2;
                     },
                     "settings_methods.json", "unknown fields: ['maxTrials', 'moveType']"},
            RuleCase{"unknown_top_level_before_version",
                     [](OrderedJson& d) {
                       // Both the version and an unknown key are wrong here, but the unknown-field
                       // error is reported. Unknown top-level keys are therefore checked before
                       // the version.
                       d.erase("settings_schema_version");
                       d["zz"] = 1;
                     },
                     "settings_methods.json", "unknown fields: ['zz']"},
            RuleCase{"version_absent", [](OrderedJson& d) { d.erase("settings_schema_version"); },
                     "settings_schema_version", "expected 2"},
            RuleCase{"version_3", [](OrderedJson& d) { d["settings_schema_version"] = 3; }, "settings_schema_version",
                     "expected 2"},
            RuleCase{"version_float", [](OrderedJson& d) { d["settings_schema_version"] = OrderedJson::parse("2.0"); },
                     "settings_schema_version", "expected 2"},
            RuleCase{"version_text", [](OrderedJson& d) { d["settings_schema_version"] = "2"; },
                     "settings_schema_version", "expected 2"},
            RuleCase{"method_retired_polish", [](OrderedJson& d) { d["selected_method"] = "LKH + Veranto Polish"; },
                     "selected_method",
                     "expected one of ['LKH + Veranto Refined', 'LKH-3.0.10', 'Veranto Refined'], "
                     "got 'LKH + Veranto Polish'"},
            RuleCase{"method_number", [](OrderedJson& d) { d["selected_method"] = 5; }, "selected_method",
                     "expected one of ['LKH + Veranto Refined', 'LKH-3.0.10', 'Veranto Refined'], got 5"},
            RuleCase{"refined_absent", [](OrderedJson& d) { d.erase("veranto_refined"); }, "veranto_refined",
                     "must be an object"},
            RuleCase{"refined_null", [](OrderedJson& d) { d["veranto_refined"] = nullptr; }, "veranto_refined",
                     "must be an object"},
            RuleCase{"refined_unknown", [](OrderedJson& d) { d["veranto_refined"]["extra"] = 1; }, "veranto_refined",
                     "unknown fields: ['extra']"},
            RuleCase{"profile_case", [](OrderedJson& d) { d["veranto_refined"]["profile"] = "Fast"; },
                     "veranto_refined.profile", "expected fast, balanced, or heavy, got 'Fast'"},
            RuleCase{"overrides_array",
                     [](OrderedJson& d) { d["veranto_refined"]["overrides"] = OrderedJson::array(); },
                     "veranto_refined.overrides", "must be an object"},
            RuleCase{"overrides_unknown_groups",
                     [](OrderedJson& d) {
                       // 'adapter' is a valid group and is not listed. 'lkh' is not an override
                       // group, and the unknown groups appear sorted.
                       d["veranto_refined"]["overrides"] = {{"zeta", {}}, {"lkh", {}}, {"adapter", {}}};
                     },
                     "veranto_refined.overrides", "unknown groups: ['lkh', 'zeta']"},
            RuleCase{"override_group_not_object",
                     [](OrderedJson& d) {
                       // A known group with a non-object value reports the group's full dotted
                       // path, not the overrides object.
                       d["veranto_refined"]["overrides"] = {{"adapter", 3}};
                     },
                     "veranto_refined.overrides.adapter", "must be an object"},
            RuleCase{"runtime_text", [](OrderedJson& d) { d["veranto_refined"]["runtime"] = "x"; },
                     "veranto_refined.runtime", "must be an object"},
            RuleCase{"workers_array",
                     [](OrderedJson& d) {
                       // Replacing runtime with only workers also drops its other members; the
                       // array still fails before any default filling.
                       d["veranto_refined"]["runtime"] = {{"workers", OrderedJson::array()}};
                     },
                     "veranto_refined.runtime.workers", "must be an object"},
            RuleCase{"workers_unknown_before_runtime_unknown",
                     [](OrderedJson& d) {
                       // runtime has an unknown key and workers has one too. The workers error
                       // wins, so the nested object is checked before runtime's own unknown keys.
                       d["veranto_refined"]["runtime"] = {{"extra", 1}, {"workers", {{"gpu", 1}}}};
                     },
                     "veranto_refined.runtime.workers", "unknown fields: ['gpu']"},
            RuleCase{"runtime_unknown",
                     [](OrderedJson& d) {
                       // Sorted again: 'b' comes before 'threads'.
                       d["veranto_refined"]["runtime"] = {{"threads", 2}, {"b", 1}};
                     },
                     "veranto_refined.runtime", "unknown fields: ['b', 'threads']"},
            RuleCase{"lkh_array", [](OrderedJson& d) { d["lkh"] = OrderedJson::array(); }, "lkh", "must be an object"},
            RuleCase{"lkh_camel_case_key",
                     [](OrderedJson& d) {
                       // Inside lkh only snake_case keys are known; the camelCase legacy names are
                       // accepted only by migration.
                       d["lkh"] = {{"moveType", 4}};
                     },
                     "lkh", "unknown fields: ['moveType']"},
            RuleCase{"move_type_high",
                     [](OrderedJson& d) {
                       // 6 is one above the upper bound of the 3..5 range.
                       d["lkh"] = {{"move_type", 6}};
                     },
                     "lkh.move_type", "must be between 3 and 5"},
            RuleCase{"move_type_low_checked_before_runs",
                     [](OrderedJson& d) {
                       // runs 0 would also fail its 1..20 range, but move_type is reported. Fields
                       // are checked in table order, where move_type comes first, not in document
                       // order.
                       d["lkh"] = {{"runs", 0}, {"move_type", 2}};
                     },
                     "lkh.move_type", "must be between 3 and 5"},
            RuleCase{"runs_float", [](OrderedJson& d) { d["lkh"] = OrderedJson::parse(R"({"runs": 5.0})"); },
                     "lkh.runs", "must be an integer"},
            RuleCase{"runs_bool",
                     [](OrderedJson& d) {
                       // A boolean is not taken as an integer, even though JSON libraries can
                       // convert true to 1.
                       d["lkh"] = {{"runs", true}};
                     },
                     "lkh.runs", "must be an integer"},
            RuleCase{"runs_text",
                     [](OrderedJson& d) {
                       // A numeric string is not converted either.
                       d["lkh"] = {{"runs", "5"}};
                     },
                     "lkh.runs", "must be an integer"},
            RuleCase{"runs_high",
                     [](OrderedJson& d) {
                       // 21 is one above the 1..20 range for runs.
                       d["lkh"] = {{"runs", 21}};
                     },
                     "lkh.runs", "must be between 1 and 20"},
            RuleCase{"patching_c_negative",
                     [](OrderedJson& d) {
                       // patching_c accepts 0, so its range starts lower than most; -1 is just
                       // below it.
                       d["lkh"] = {{"patching_c", -1}};
                     },
                     "lkh.patching_c", "must be between 0 and 5"},
            RuleCase{"patching_a_high",
                     [](OrderedJson& d) {
                       // patching_a shares the 0..5 range with patching_c.
                       d["lkh"] = {{"patching_a", 6}};
                     },
                     "lkh.patching_a", "must be between 0 and 5"},
            RuleCase{"max_trials_high",
                     [](OrderedJson& d) {
                       // One above the million limit for max_trials.
                       d["lkh"] = {{"max_trials", 1000001}};
                     },
                     "lkh.max_trials", "must be between 1 and 1000000"},
            RuleCase{"max_trials_huge_unsigned",
                     [](OrderedJson& d) { d["lkh"] = OrderedJson::parse(R"({"max_trials": 18446744073709551615})"); },
                     "lkh.max_trials", "must be between 1 and 1000000"},
            RuleCase{"candidate_nearest_neighbor",
                     [](OrderedJson& d) {
                       // NEAREST-NEIGHBOR is rejected here, although migration turns it into
                       // DELAUNAY with a note.
                       d["lkh"] = {{"candidate_set_type", "NEAREST-NEIGHBOR"}};
                     },
                     "lkh.candidate_set_type", CANDIDATE_CHOICES},
            RuleCase{
                "candidate_not_text",
                [](OrderedJson& d) {
                  // A non-string gets a type message instead of the list of choices.
                  d["lkh"] = {{"candidate_set_type", 3}};
                },
                "lkh.candidate_set_type", "must be a string"},
            RuleCase{"edge_weight_3d", [](OrderedJson& d) { d["lkh"] = {{"air_edge_weight_type", "EUC_3D"}}; },
                     "lkh.air_edge_weight_type", "expected one of ['EUC_2D', 'EXACT_2D']"},
            RuleCase{"max_candidates_high", [](OrderedJson& d) { d["lkh"] = {{"max_candidates", 101}}; },
                     "lkh.max_candidates", "must be between 1 and 100"},
            RuleCase{"initial_period_zero", [](OrderedJson& d) { d["lkh"] = {{"initial_period", 0}}; },
                     "lkh.initial_period", "must be between 1 and 1000000"},
            RuleCase{"popmusic_high", [](OrderedJson& d) { d["lkh"] = {{"popmusic_solutions", 101}}; },
                     "lkh.popmusic_solutions", "must be between 1 and 100"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(NormalizeSettings, AcceptedValuesAndTheirNormalForm) {
  OrderedJson doc = minimal_v2();
  // This older method name is accepted and rewritten to "LKH + Veranto Refined", while "LKH +
  // Veranto Polish" is rejected by the rules above.
  doc["selected_method"] = "LKH + Veranto Escape Polish";
  // Enumerated strings are trimmed of surrounding spaces and tabs and upper-cased, while the inner
  // space is kept. For example, "  delaunay pure\t" becomes "DELAUNAY PURE" and "exact_2d" becomes
  // "EXACT_2D".
  doc["lkh"] = {{"candidate_set_type", "  delaunay pure\t"},
                {"air_edge_weight_type", "exact_2d"},
                {"move_type", 3},
                {"patching_c", 0},
                {"max_trials", 1000000},
                {"popmusic_solutions", 100}};
  OrderedJson out = normalize_settings(doc);
  EXPECT_EQ(out["selected_method"], "LKH + Veranto Refined");
  EXPECT_EQ(out["lkh"]["candidate_set_type"], "DELAUNAY PURE");
  EXPECT_EQ(out["lkh"]["air_edge_weight_type"], "EXACT_2D");
  // The boundary values 3, 0, 1000000 and 100 are all accepted, so every range includes its ends.
  EXPECT_EQ(out["lkh"]["move_type"], 3);
  EXPECT_EQ(out["lkh"]["patching_c"], 0);
  EXPECT_EQ(out["lkh"]["max_trials"], 1000000);
  EXPECT_EQ(out["lkh"]["runs"], 1);  // default filled
  // the ten members in table order
  std::vector<std::string> keys;
  // Collects the lkh keys in iteration order, which for this ordered document type is stored
  // order.
  for (auto it = out["lkh"].begin(); it != out["lkh"].end(); ++it) keys.push_back(it.key());
  // The output follows the fixed table order even though the input listed candidate_set_type
  // first, and members left out of the input appear in their table positions.
  EXPECT_EQ(keys, (std::vector<std::string>{"move_type", "patching_c", "patching_a", "runs", "max_trials",
                                            "candidate_set_type", "air_edge_weight_type", "max_candidates",
                                            "initial_period", "popmusic_solutions"}));
  // The normal form is a fixed point: normalising the output again changes nothing.
  EXPECT_EQ(normalize_settings(out), out);
}

TEST(NormalizeSettings, RuntimeKeepsItsMembersAndAppendsMissingOnes) {
  OrderedJson doc = minimal_v2();
  // Only max_seconds and workers.run are given, so the other runtime members must be filled in.
  doc["veranto_refined"]["runtime"] = OrderedJson::parse(R"({"max_seconds": 0, "workers": {"run": 4}})");
  doc["veranto_refined"]["overrides"] =
      OrderedJson::parse(R"({"refined": {"beam_width": 8, "nested": {"a": [1, 2]}}})");
  OrderedJson out = normalize_settings(doc);
  // The members already given keep their place and value, including max_seconds 0. The missing
  // members are appended afterwards in default order: inside workers, run 4 stays first and batch
  // and lkh follow; in runtime, seed and seed_count come after workers.
  EXPECT_EQ(out["veranto_refined"]["runtime"].dump(),
            R"({"max_seconds":0,"workers":{"run":4,"batch":"auto","lkh":"auto"},"seed":1,"seed_count":null})");
  // Override group contents pass through untouched, nested objects and arrays included.
  EXPECT_EQ(out["veranto_refined"]["overrides"]["refined"].dump(), R"({"beam_width":8,"nested":{"a":[1,2]}})");
  // The three groups that were left out are added empty, for four in all.
  EXPECT_EQ(out["veranto_refined"]["overrides"].size(), 4u);
  // a member present with null stays null; override contents and runtime values pass unchecked
  doc["veranto_refined"]["runtime"] =
      OrderedJson::parse(R"({"seed": null, "seed_count": "many", "workers": {"lkh": -1}})");
  out = normalize_settings(doc);
  // A member given as null stays null and is not replaced by the default seed of 1.
  EXPECT_TRUE(out["veranto_refined"]["runtime"]["seed"].is_null());
  // Runtime values are not type-checked: a string seed_count and a negative worker count both pass
  // through unchanged.
  EXPECT_EQ(out["veranto_refined"]["runtime"]["seed_count"], "many");
  EXPECT_EQ(out["veranto_refined"]["runtime"]["workers"]["lkh"], -1);
}

TEST(NormalizeSettings, DefaultsForAbsentMethodAndLkh) {
  OrderedJson out = normalize_settings(minimal_v2());
  EXPECT_EQ(out["selected_method"], "Veranto Refined");
  // With no lkh object at all, the whole default lkh table is filled in.
  EXPECT_EQ(out["lkh"], DEFAULT_SETTINGS()["lkh"]);
}

TEST(SettingsViews, LegacyViewAndRefinedPayload) {
  OrderedJson doc = minimal_v2();
  doc["lkh"] = {{"move_type", 4}, {"candidate_set_type", "alpha"}, {"initial_period", 7}};
  doc["veranto_refined"]["profile"] = "heavy";
  // The legacy view renames the members to camelCase in the same order. air_edge_weight_type
  // becomes lkhAirEdgeWeightType, values are normalised ("alpha" becomes "ALPHA"), and absent
  // members get their defaults.
  OrderedJson view = lkh_legacy_view(doc);
  EXPECT_EQ(view.dump(),
            R"({"moveType":4,"patchingC":1,"patchingA":1,"runs":1,"maxTrials":1,"candidateSetType":"ALPHA",)"
            R"("lkhAirEdgeWeightType":"EUC_2D","maxCandidates":5,"initialPeriod":7,"popmusicSolutions":50})");
  // The payload is exactly the normalised veranto_refined object.
  OrderedJson payload = refined_settings_payload(doc);
  EXPECT_EQ(payload, normalize_settings(doc)["veranto_refined"]);
  EXPECT_EQ(payload["profile"], "heavy");
  // Both views normalise the whole document first, so a bad lkh value makes even the refined
  // payload throw, though the payload does not contain lkh.
  doc["lkh"]["move_type"] = 9;
  EXPECT_THROW(lkh_legacy_view(doc), MethodSettingsError);
  EXPECT_THROW(refined_settings_payload(doc), MethodSettingsError);
}

TEST(SettingsError, IsAnInvalidArgumentWithItsTextForm) {
  MethodSettingsError e("lkh.runs", "must be an integer");
  // MethodSettingsError can be caught as std::invalid_argument, and its what() joins the field and
  // the message with ": ".
  const std::invalid_argument& base = e;
  EXPECT_STREQ(base.what(), "lkh.runs: must be an integer");
}

// ---------------------------------------------------------------- migration

struct MigrationCase {
  const char* name;
  const char* legacy;
  const char* method;
  const char* profile;
  // The exact notes expected, in order; an empty list means migration must add none.
  std::vector<std::string> notes;
};

class MigrationTest : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(MigrationTest, MapsMethodProfileAndNotes) {
  const MigrationCase& c = GetParam();
  // Migration returns the new document together with the human-readable notes it produced.
  auto result = migrate_legacy_settings(OrderedJson::parse(c.legacy));
  EXPECT_EQ(result.document["selected_method"], c.method);
  EXPECT_EQ(result.document["veranto_refined"]["profile"], c.profile);
  EXPECT_EQ(result.notes, c.notes);
  // Every migrated document carries schema version 2, whatever the legacy input held.
  EXPECT_EQ(result.document["settings_schema_version"], 2);
}

// The note for a method name migration does not know; such a method falls back to Veranto Refined
// with the balanced profile.
const char* const UNKNOWN_POLISH =
    "Unknown legacy method 'LKH + Veranto Polish' was migrated to Veranto Refined balanced.";

// The method comes from selected_method, and from selectedMethod when the first is empty, null,
// false or 0. An input with no method gives Veranto Refined balanced with no note. Known names map
// to a method and a profile, for example "Veranto Fast" to Veranto Refined fast. Any other
// non-empty value, even the number 7, falls back and produces a note quoting the value.
INSTANTIATE_TEST_SUITE_P(
    Methods, MigrationTest,
    ::testing::Values(
        MigrationCase{"algorithm", R"({"selected_method": "Veranto Algorithm"})", "Veranto Refined", "fast", {}},
        MigrationCase{"fast", R"({"selectedMethod": "Veranto Fast"})", "Veranto Refined", "fast", {}},
        MigrationCase{"nearest", R"({"selected_method": "Nearest Neighbor"})", "Veranto Refined", "fast", {}},
        MigrationCase{
            "escape", R"({"selected_method": "LKH + Veranto Escape Polish"})", "LKH + Veranto Refined", "fast", {}},
        MigrationCase{
            "hybrid", R"({"selected_method": "LKH + Veranto Refined"})", "LKH + Veranto Refined", "balanced", {}},
        MigrationCase{"heavy", R"j({"selected_method": "Veranto Refined (heavy)"})j", "Veranto Refined", "heavy", {}},
        MigrationCase{"refined", R"({"selected_method": "Veranto Refined"})", "Veranto Refined", "balanced", {}},
        MigrationCase{"lkh", R"({"selected_method": "LKH-3.0.10"})", "LKH-3.0.10", "balanced", {}},
        MigrationCase{"none", R"({})", "Veranto Refined", "balanced", {}},
        MigrationCase{"empty_values_fall_through",
                      R"j({"selected_method": "", "selectedMethod": "Veranto Refined (heavy)"})j",
                      "Veranto Refined",
                      "heavy",
                      {}},
        MigrationCase{"null_false_zero_are_empty",
                      R"({"selected_method": null, "selectedMethod": false})",
                      "Veranto Refined",
                      "balanced",
                      {}},
        MigrationCase{
            "zero_is_empty", R"({"selected_method": 0, "selectedMethod": "LKH-3.0.10"})", "LKH-3.0.10", "balanced", {}},
        MigrationCase{"selected_method_wins",
                      R"({"selected_method": "LKH-3.0.10", "selectedMethod": "Veranto Fast"})",
                      "LKH-3.0.10",
                      "balanced",
                      {}},
        MigrationCase{"unknown_polish",
                      R"({"selected_method": "LKH + Veranto Polish"})",
                      "Veranto Refined",
                      "balanced",
                      {UNKNOWN_POLISH}},
        MigrationCase{"unknown_number",
                      R"({"selectedMethod": 7})",
                      "Veranto Refined",
                      "balanced",
                      {"Unknown legacy method '7' was migrated to Veranto Refined balanced."}}),
    [](const ::testing::TestParamInfo<MigrationCase>& info) { return std::string(info.param.name); });

TEST(MigrateLegacySettings, CopiesKnownKeysAndNamesRetiredOnes) {
  // A legacy flat document that mixes refined tuning keys, camelCase lkh keys and two keys with no
  // mapping.
  OrderedJson legacy = OrderedJson::parse(R"({
    "selectedMethod": "Veranto Fast", "moveType": 4, "candidateSetType": " nearest-neighbor ",
    "beam_width": 8, "zz_knob": true, "refined_runs": 3, "ils_iterations": 100,
    "ils_no_improvement_limit": 20, "num_candidates": 6, "ils_move_iterations": 9,
    "acceptance_tolerance_base": 0.5, "patchingC": 2, "patchingA": 3, "runs": 4, "maxTrials": 50,
    "lkhAirEdgeWeightType": "exact_2d", "maxCandidates": 7, "initialPeriod": 11, "popmusicSolutions": 12,
    "a_retired": 1})");
  auto result = migrate_legacy_settings(legacy);
  const OrderedJson& doc = result.document;
  EXPECT_EQ(doc["selected_method"], "Veranto Refined");
  EXPECT_EQ(doc["veranto_refined"]["profile"], "fast");
  // The legacy refined keys are renamed into overrides.refined: refined_runs becomes runs,
  // ils_iterations becomes iterations, num_candidates becomes candidates_per_state,
  // ils_move_iterations becomes moves_per_candidate, and acceptance_tolerance_base becomes
  // acceptance_tolerance. beam_width keeps its name.
  EXPECT_EQ(doc["veranto_refined"]["overrides"]["refined"],
            OrderedJson::parse(R"({"runs": 3, "iterations": 100, "no_improvement_limit": 20, "beam_width": 8,
                            "candidates_per_state": 6, "moves_per_candidate": 9, "acceptance_tolerance": 0.5})"));
  // The camelCase lkh keys become snake_case. " nearest-neighbor " is trimmed, case-folded and
  // replaced by DELAUNAY, and "exact_2d" becomes EXACT_2D.
  EXPECT_EQ(doc["lkh"], OrderedJson::parse(R"({"move_type": 4, "patching_c": 2, "patching_a": 3, "runs": 4,
      "max_trials": 50, "candidate_set_type": "DELAUNAY", "air_edge_weight_type": "EXACT_2D",
      "max_candidates": 7, "initial_period": 11, "popmusic_solutions": 12})"));
  // The candidate note comes first. The unmapped keys then appear as one note, sorted and
  // comma-separated; selectedMethod is not counted among them because it was used.
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "Retired NEAREST-NEIGHBOR candidate setting was migrated to DELAUNAY.",
                              "Retired legacy settings without equivalent Rust semantics: a_retired, zz_knob"}));
}

// Copied values still go through the version-2 rules, and errors name the new dotted field rather
// than the legacy key.
TEST(MigrateLegacySettings, CopiedValueBreakingARuleFails) {
  struct Case {
    const char* legacy;
    const char* field;
    const char* message;
  };
  // ADD_FAILURE instead of FAIL keeps the loop going, so every case is tried even after one is
  // accepted.
  for (const Case& c : {Case{R"({"moveType": 7})", "lkh.move_type", "must be between 3 and 5"},
                        Case{R"({"runs": 2.5})", "lkh.runs", "must be an integer"},
                        Case{R"({"candidateSetType": "GREEDY"})", "lkh.candidate_set_type", CANDIDATE_CHOICES}}) {
    try {
      migrate_legacy_settings(OrderedJson::parse(c.legacy));
      ADD_FAILURE() << "accepted " << c.legacy;
    } catch (const MethodSettingsError& e) {
      EXPECT_EQ(e.field, c.field) << c.legacy;
      EXPECT_EQ(e.message, c.message) << c.legacy;
    }
  }
}

// ---------------------------------------------------------------- store: load

using SettingsStore = TempDir;

TEST_F(SettingsStore, NoFileGivesDefaultsAndCreatesNothing) {
  // The parent folder "sub" does not exist yet; loading must not create it.
  MethodSettingsStore store(dir_ / "sub" / "settings_methods.json");
  EXPECT_EQ(store.load(), DEFAULT_SETTINGS());
  EXPECT_TRUE(store.migration_notes().empty());
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  // After a load, current() holds the loaded document, here the defaults.
  EXPECT_EQ(store.current(), DEFAULT_SETTINGS());
}

TEST_F(SettingsStore, PathIsMadeAbsoluteAndCanonical) {
  fs::create_directories(dir_ / "a");
  // The store resolves the "." and ".." segments, so path() compares equal to the plain form and
  // is absolute.
  MethodSettingsStore store(dir_ / "a" / ".." / "a" / "." / "s.json");
  EXPECT_EQ(store.path(), dir_ / "a" / "s.json");
  EXPECT_TRUE(store.path().is_absolute());
}

// A file that cannot be parsed into an object fails as a whole with field "settings_methods.json".
// That field name is fixed: it is reported even though this file is named custom_name.json.
TEST_F(SettingsStore, UnusableFilesFailOnTheWholeFile) {
  struct Case {
    const char* text;
    const char* message;  // empty: the parser's description, not fixed
  };
  const fs::path file = dir_ / "custom_name.json";
  // For bad JSON and for an empty file, the message is the parser's text, which is only required
  // to be non-empty.
  for (const Case& c : {Case{"[]", "root value must be an object"}, Case{"42", "root value must be an object"},
                        Case{"{not json", ""}, Case{"", ""}}) {
    write_text(file, c.text);
    MethodSettingsStore store(file);
    try {
      store.load();
      ADD_FAILURE() << "loaded " << c.text;
    } catch (const MethodSettingsError& e) {
      EXPECT_EQ(e.field, "settings_methods.json") << c.text;
      if (*c.message)
        EXPECT_EQ(e.message, c.message);
      else
        EXPECT_FALSE(e.message.empty());
    }
  }
  // a path that cannot be read as a file
  fs::remove(file);
  // A directory in place of the file makes the read fail with the system's message for the error
  // code, which differs by platform as the branches below show.
  fs::create_directories(file);
  MethodSettingsStore store(file);
  try {
    store.load();
    ADD_FAILURE() << "loaded a directory";
  } catch (const MethodSettingsError& e) {
    EXPECT_EQ(e.field, "settings_methods.json");
#ifdef _WIN32  // Windows refuses to open a folder as a file with "access denied"
    EXPECT_EQ(e.message, std::generic_category().message(EACCES));
#else
    EXPECT_EQ(e.message, std::generic_category().message(EISDIR));
#endif
  }
}

// Load sends any document whose version is not 2 through legacy migration instead of rejecting it,
// unlike normalize_settings. Here selected_method maps to LKH + Veranto Refined fast, while the
// nested lkh and veranto_refined objects and the version key are unmapped. The heavy profile and
// move_type 3 are therefore dropped, and the three keys are named in a note.
TEST_F(SettingsStore, LaterVersionIsMigratedAsLegacyAndNotWrittenBack) {
  const fs::path file = dir_ / "settings_methods.json";
  const std::string text =
      R"({"settings_schema_version": 3, "selected_method": "LKH + Veranto Escape Polish",
          "lkh": {"move_type": 3}, "veranto_refined": {"profile": "heavy"}})";
  write_text(file, text);
  MethodSettingsStore store(file);
  OrderedJson doc = store.load();
  OrderedJson expected = DEFAULT_SETTINGS();
  expected["selected_method"] = "LKH + Veranto Refined";
  expected["veranto_refined"]["profile"] = "fast";
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(store.migration_notes(),
            (std::vector<std::string>{
                "Retired legacy settings without equivalent Rust semantics: lkh, settings_schema_version, "
                "veranto_refined"}));
  EXPECT_EQ(store.current(), expected);
  // The file is byte-identical afterwards: loading never writes the migrated document back.
  EXPECT_EQ(read_text(file), text);
}

TEST_F(SettingsStore, LegacyFileLoadsWithNotes) {
  const fs::path file = dir_ / "settings_methods.json";
  write_text(file, R"({"selectedMethod": "Veranto Fast", "moveType": 4, "candidateSetType": "nearest-neighbor",
                      "beam_width": 8, "mystery": 1})");
  MethodSettingsStore store(file);
  // The file has no version key, so it goes through migration just as in the MigrateLegacySettings
  // tests.
  OrderedJson doc = store.load();
  EXPECT_EQ(doc["selected_method"], "Veranto Refined");
  EXPECT_EQ(doc["veranto_refined"]["profile"], "fast");
  EXPECT_EQ(doc["lkh"]["move_type"], 4);
  EXPECT_EQ(doc["lkh"]["candidate_set_type"], "DELAUNAY");
  EXPECT_EQ(doc["veranto_refined"]["overrides"]["refined"], OrderedJson::parse(R"({"beam_width": 8})"));
  EXPECT_EQ(store.migration_notes(),
            (std::vector<std::string>{"Retired NEAREST-NEIGHBOR candidate setting was migrated to DELAUNAY.",
                                      "Retired legacy settings without equivalent Rust semantics: mystery"}));
  // a later load of a version-2 document clears the notes
  write_text(file, R"({"settings_schema_version": 2, "veranto_refined": {}})");
  // Loading a valid version-2 file replaces the notes kept from the earlier legacy load with an
  // empty list.
  store.load();
  EXPECT_TRUE(store.migration_notes().empty());
}

// A failed load leaves both current() and the notes from the last successful load. The three
// broken inputs cover a legacy value out of range, a version-2 value of the wrong type, and text
// that does not parse.
TEST_F(SettingsStore, FailedLoadKeepsCurrentDocumentAndNotes) {
  const fs::path file = dir_ / "settings_methods.json";
  write_text(file, R"({"selected_method": "LKH + Veranto Polish", "moveType": 3})");
  MethodSettingsStore store(file);
  OrderedJson before = store.load();
  auto notes = store.migration_notes();
  ASSERT_EQ(notes, (std::vector<std::string>{UNKNOWN_POLISH}));
  for (const char* broken : {R"({"moveType": 7})", R"({"settings_schema_version": 2, "veranto_refined": {},
                                                       "lkh": {"runs": 5.0}})",
                             "{"}) {
    write_text(file, broken);
    EXPECT_THROW(store.load(), MethodSettingsError) << broken;
    EXPECT_EQ(store.current(), before);
    EXPECT_EQ(store.migration_notes(), notes);
  }
}

// The store does not cache the file: each load reads it again. Once the file is removed, load
// returns the defaults.
TEST_F(SettingsStore, EveryLoadReadsTheFileAgain) {
  const fs::path file = dir_ / "settings_methods.json";
  MethodSettingsStore store(file);
  write_text(file, R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"move_type": 3}})");
  EXPECT_EQ(store.load()["lkh"]["move_type"], 3);
  write_text(file, R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"move_type": 4}})");
  EXPECT_EQ(store.load()["lkh"]["move_type"], 4);
  fs::remove(file);
  EXPECT_EQ(store.load(), DEFAULT_SETTINGS());
}

// ---------------------------------------------------------------- store: save

TEST_F(SettingsStore, SaveWritesOwnerOnlyFormattedFileAndRoundTrips) {
  // Two missing parent folders; save must create them.
  const fs::path file = dir_ / "new" / "deeper" / "settings_methods.json";
  MethodSettingsStore store(file);
  OrderedJson doc = minimal_v2();
  // save returns the normalised document, here the full defaults filled from the minimal one.
  OrderedJson saved = store.save(doc);
  EXPECT_EQ(saved, DEFAULT_SETTINGS());
  EXPECT_EQ(read_text(file), DEFAULT_FILE_TEXT);
#ifndef _WIN32  // (Windows files have no mode bits)
  // Only the permission bits are compared. 0600 means read and write for the owner and nothing for
  // group or others.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // After the save, only the target file is left in the folder, with no temporary file beside it.
  EXPECT_EQ(folder_entries(file.parent_path()), (std::vector<std::string>{"settings_methods.json"}));

  OrderedJson changed = DEFAULT_SETTINGS();
  changed["selected_method"] = "LKH-3.0.10";
  changed["lkh"]["candidate_set_type"] = "quadrant";
  // A non-ASCII value in an override group is passed through without checks.
  changed["veranto_refined"]["overrides"]["adapter"]["label"] = "Zürich ✓";
  OrderedJson written = store.save(changed);
  // The returned document is normalised, so "quadrant" comes back as "QUADRANT".
  EXPECT_EQ(written["lkh"]["candidate_set_type"], "QUADRANT");
  EXPECT_NE(read_text(file).find("\"label\": \"Zürich ✓\""), std::string::npos);  // not escaped
  // A new store reading the saved file gets the same document and no notes, because the file is
  // version 2.
  MethodSettingsStore fresh(file);
  EXPECT_EQ(fresh.load(), written);
  EXPECT_TRUE(fresh.migration_notes().empty());
}

TEST_F(SettingsStore, SaveClearsNotesAndUpdatesCurrent) {
  const fs::path file = dir_ / "settings_methods.json";
  // An unknown legacy method, so the load produces exactly one note.
  write_text(file, R"({"selected_method": "Something Old"})");
  MethodSettingsStore store(file);
  store.load();
  ASSERT_EQ(store.migration_notes().size(), 1u);
  OrderedJson doc = DEFAULT_SETTINGS();
  doc["lkh"]["runs"] = 7;
  // A successful save replaces current() with the saved document and empties the notes.
  store.save(doc);
  EXPECT_TRUE(store.migration_notes().empty());
  EXPECT_EQ(store.current()["lkh"]["runs"], 7);
}

// Validation runs before anything is written. A rejected document leaves the file's bytes,
// current() and the folder listing unchanged.
TEST_F(SettingsStore, InvalidDocumentIsNotWritten) {
  const fs::path file = dir_ / "settings_methods.json";
  MethodSettingsStore store(file);
  store.save(DEFAULT_SETTINGS());
  const std::string before = read_text(file);
  OrderedJson bad = DEFAULT_SETTINGS();
  bad["lkh"]["move_type"] = 2;
  try {
    store.save(bad);
    FAIL();
  } catch (const MethodSettingsError& e) {
    EXPECT_EQ(e.field, "lkh.move_type");
  }
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(store.current(), DEFAULT_SETTINGS());
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"settings_methods.json"}));
}

// The write runs out of room half-way (file size limit in a child process): the old file stays
// whole, no temporary file is left, and the store's state is unchanged.
TEST_F(SettingsStore, SaveFailingHalfWayLeavesOldFileAndNoTemporary) {
  const fs::path file = dir_ / "settings_methods.json";
  {
    MethodSettingsStore store(file);
    OrderedJson old_doc = DEFAULT_SETTINGS();
    old_doc["lkh"]["move_type"] = 3;
    store.save(old_doc);
  }
  const std::string before = read_text(file);
  // The saved file is well over the child's 128-byte size limit, so a document of this shape
  // cannot be written whole under that limit.
  ASSERT_GT(before.size(), 200u);

#ifdef _WIN32
  GTEST_SKIP() << "the full disk is imitated by fork() and a file size limit (setrlimit), which Windows has not";
#else
  // fork keeps the size limit and the signal setting in the child only. The child ends with _exit
  // so that the test framework's exit handling never runs there, and each exit code from 10 to 14
  // names the check that failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      128, 128
    };
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    MethodSettingsStore store(file);
    // Loading first sets current() to the file's contents, so the check below can show that a
    // failed save kept it.
    OrderedJson loaded = store.load();
    OrderedJson doc = DEFAULT_SETTINGS();
    // A 4096-character value makes the new text far larger than the 128-byte limit.
    doc["veranto_refined"]["overrides"]["refined"]["note"] = std::string(4096, 'x');
    try {
      store.save(doc);
      _exit(11);  // must not succeed
    } catch (const MethodSettingsError& e) {
      if (e.field != "settings_methods.json") _exit(12);
      // The reported message is the system's text for EFBIG, with the fixed file field.
      if (e.message != std::generic_category().message(EFBIG)) _exit(13);
    }
    if (store.current() != loaded) _exit(14);
    _exit(0);
  }
  int status = 0;
  // The parent waits for this child only, and a normal exit with code 0 means every check in the
  // child passed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The old file is unchanged and no temporary file was left behind by the failed write.
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"settings_methods.json"}));
#endif
}

TEST_F(SettingsStore, FailedRenameRemovesTemporaryFile) {
  // A non-empty directory where the file should be: the temporary file is written, the rename fails.
  const fs::path file = dir_ / "settings_methods.json";
  // A non-empty directory sits where the file should go, so the temporary file can be written but
  // cannot be renamed over it.
  fs::create_directories(file / "keep");
  MethodSettingsStore store(file);
  OrderedJson doc = DEFAULT_SETTINGS();
  doc["lkh"]["runs"] = 3;
  try {
    store.save(doc);
    FAIL();
  } catch (const MethodSettingsError& e) {
    EXPECT_EQ(e.field, "settings_methods.json");
    EXPECT_FALSE(e.message.empty());
  }
  // The temporary file was removed after the rename failed; only the directory remains.
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"settings_methods.json"}));
  // The directory and its contents are left as they were.
  EXPECT_TRUE(fs::is_directory(file / "keep"));
  EXPECT_EQ(store.current(), DEFAULT_SETTINGS());
}

// Changing a document returned by load, current or save does not change the store.
// DEFAULT_SETTINGS also returns a fresh document on each call, so its runs stays 1.
TEST_F(SettingsStore, HandedOutDocumentsAreCopies) {
  MethodSettingsStore store(dir_ / "settings_methods.json");
  OrderedJson loaded = store.load();
  loaded["lkh"]["runs"] = 9;
  OrderedJson current = store.current();
  current["selected_method"] = "x";
  OrderedJson saved = store.save(DEFAULT_SETTINGS());
  saved["lkh"]["runs"] = 11;
  EXPECT_EQ(store.current(), DEFAULT_SETTINGS());
  EXPECT_EQ(DEFAULT_SETTINGS()["lkh"]["runs"], 1);
}

TEST_F(SettingsStore, ConcurrentSavesAndLoadsSeeWholeDocuments) {
  const fs::path file = dir_ / "settings_methods.json";
  MethodSettingsStore store(file);
  OrderedJson a = DEFAULT_SETTINGS();
  a["lkh"]["move_type"] = 3;
  // A 20000-character pad makes document a much larger than b, so a reader that caught a
  // half-written file would see text that fails to parse or a mix of the two.
  a["veranto_refined"]["overrides"]["refined"]["pad"] = std::string(20000, 'a');
  OrderedJson b = DEFAULT_SETTINGS();
  b["lkh"]["move_type"] = 4;
  store.save(a);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // (i + t) % 2 alternates between a and b with opposite phases in the two threads, so the two
      // writers are usually saving different documents at the same moment.
      for (int i = 0; i < 20; ++i) store.save((i + t) % 2 ? a : b);
    });
    threads.emplace_back([&] {
      MethodSettingsStore reader(file);  // a second store: only the atomic rename protects it
      for (int i = 0; i < 40; ++i) {
        try {
          OrderedJson doc = reader.load();
          // Any load that returns neither whole document, or that throws, is counted as a failure.
          if (doc != a && doc != b) ++bad;
        } catch (const MethodSettingsError&) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // No reader ever saw a torn or mixed document, and afterwards only the target file is left in
  // the folder.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"settings_methods.json"}));
}

}  // namespace
