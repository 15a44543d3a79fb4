#include "fuzz_json_routes.hpp"

#include "common/json_limits.hpp"
#include "desktop_app/settings/method_settings_store.hpp"

namespace circuva::fuzz {

namespace {

using OrderedJson = nlohmann::ordered_json;

void settings_normalize(const OrderedJson& document) {
  try {
    const auto normalized = settings::normalize_settings(document);
    // A normalised document must pass again unchanged and give both views.
    if (settings::normalize_settings(normalized) != normalized) __builtin_trap();
    (void)settings::refined_settings_payload(normalized);
    (void)settings::lkh_legacy_view(normalized);
  } catch (const settings::MethodSettingsError&) {
  }
}

void settings_migrate(const OrderedJson& document) {
  try {
    const auto migrated = settings::migrate_legacy_settings(document);
    if (settings::normalize_settings(migrated.document) != migrated.document) __builtin_trap();
  } catch (const settings::MethodSettingsError&) {
  }
}

}  // namespace

void exercise_json_route(std::string_view input) {
  if (input.empty()) return;
  const auto selector =
      static_cast<JsonRouteInput>(static_cast<uint8_t>(input[0]) % static_cast<uint8_t>(JsonRouteInput::COUNT));
  const std::string_view text = input.substr(1);
  switch (selector) {
    case JsonRouteInput::SETTINGS_NORMALIZE:
    case JsonRouteInput::SETTINGS_MIGRATE: {
      auto read = read_bounded_json<OrderedJson>(text);
      if (!read.value) return;
      if (selector == JsonRouteInput::SETTINGS_NORMALIZE) {
        settings_normalize(*read.value);
      } else {
        settings_migrate(*read.value);
      }
      break;
    }
    case JsonRouteInput::COUNT:
      break;
  }
}

}  // namespace circuva::fuzz
