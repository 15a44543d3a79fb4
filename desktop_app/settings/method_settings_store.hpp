// Versioned method settings: the document that records the chosen solving method and the
// settings of both solvers, its normalisation, the migration of the older flat layout, and
// the store that loads and atomically saves the settings file.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::settings {

// Key order matters for the written file, so documents keep insertion order.
using SettingsDocument = nlohmann::ordered_json;

inline constexpr int SETTINGS_FILE_SCHEMA_VERSION = 2;
inline const std::vector<std::string> REFINED_PROFILES = {"fast", "balanced", "heavy"};
inline const std::vector<std::string> SELECTABLE_METHODS = {"LKH-3.0.10", "Veranto Refined", "LKH + Veranto Refined"};
inline constexpr const char* RETIRED_ESCAPE_POLISH_METHOD = "LKH + Veranto Escape Polish";
// Field name used for faults of the whole document or file, whatever the file is called.
inline constexpr const char* SETTINGS_FILE_FIELD = "settings_methods.json";

// The document used until the first successful load or save.
const SettingsDocument& DEFAULT_SETTINGS();

// A structurally invalid document or an unusable settings file.
class MethodSettingsError : public std::invalid_argument {
 public:
  MethodSettingsError(std::string field, std::string message);
  std::string field;
  std::string message;
};

// Checks a document and returns it in canonical form (defaults filled, member order fixed).
SettingsDocument normalize_settings(const SettingsDocument& document);

struct MigrationResult {
  SettingsDocument document;
  std::vector<std::string> notes;
};
// Turns a document of the older flat layout into a normalised version-2 document.
MigrationResult migrate_legacy_settings(const SettingsDocument& legacy);

// The "veranto_refined" section of the normalised document.
SettingsDocument refined_settings_payload(const SettingsDocument& document);

// The LKH section under the camelCase keys of the older layout, in fixed order.
SettingsDocument lkh_legacy_view(const SettingsDocument& document);

class MethodSettingsStore {
 public:
  explicit MethodSettingsStore(const std::filesystem::path& path);

  SettingsDocument load();
  SettingsDocument save(const SettingsDocument& document);
  SettingsDocument current() const;
  std::vector<std::string> migration_notes() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
  SettingsDocument current_;
  std::vector<std::string> notes_;
};

}  // namespace circuva::settings
