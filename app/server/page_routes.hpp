#pragma once
// The page and its data files: GET /, /__debug/ui, /help/<path>, /static/<path>.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/config.hpp"

namespace circuva::app {

// The file below `root` that `relative` names, or nullopt when it would leave `root`
// (".." segments, an absolute path, a symbolic link pointing outside) or is not a
// regular file.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root, std::string_view relative);

// Content type for a file name by its extension; application/octet-stream when unknown.
std::string mime_type_for(const std::filesystem::path& file);

// Replaces each "{{ name }}" with the HTML-escaped value; unknown names render empty.
std::string render_template(std::string_view text, const std::map<std::string, std::string>& values);

// Percent-encodes everything but unreserved characters and "/".
std::string quote_url_path(std::string_view path);

// Modification time in seconds since the epoch, or nullopt when it cannot be read.
std::optional<double> file_mtime_seconds(const std::filesystem::path& file);

// The diagnostic object of /__debug/ui. Throws when it cannot be built.
nlohmann::json debug_ui_info(const Config& config);

void register_page_routes(httplib::Server& server, const Config& config);

}  // namespace circuva::app
