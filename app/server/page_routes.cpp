/*
 * Serves the page: "/" renders index.html, read afresh on every request, as a template. Paths
 * under /static/ go through `resolve_static_path` and `mime_type_for`, /help/ paths redirect under
 * /static/help/, and /__debug/ui reports folders and file times. The routes hold a reference to
 * the config, which must therefore outlive the server. A file that cannot be read throws from
 * `read_file` and ends as the generic 500 answer of the exception handler.
 */
#include "app/server/page_routes.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/server/json_http.hpp"
#include "common/file_io.hpp"

namespace circuva::app {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& file) {
  // Binary mode keeps the bytes as they are, with no newline translation on Windows.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Compares whole path components rather than characters, so /srv/static2/a is not within
// /srv/static, where a string prefix test would accept it.
bool is_within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

// Returns the canonical path of a regular file below the canonical root, or nullopt for any
// refused or missing path.
std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view relative) {
  // A file is never named with a trailing "/" (Windows would open it all the same).
  if (relative.empty() || relative.front() == '/' || relative.back() == '/' ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Segments are checked before the file system sees them.
  size_t start = 0;
  // Splits on '/' and refuses any ".." segment: "css/../x" fails, while "..." and empty segments
  // from "a//b" pass on to the file system checks.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    std::string_view segment = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  // canonical resolves links and fails on a missing path, so a file that does not exist is refused
  // here.
  fs::path root_real = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // The real location, links resolved, must still lie below the real root.
  fs::path file_real = fs::canonical(root_real / file_io::utf8_path(relative), ec);
  if (ec) return std::nullopt;
  // A relative path such as "." resolves to the root itself, which is not a file to serve.
  if (file_real == root_real || !is_within(root_real, file_real)) return std::nullopt;
  // Directories and other non-regular entries are refused.
  if (!fs::is_regular_file(file_real, ec)) return std::nullopt;
  return file_real;
}

std::string mime_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
  };
  std::string ext = file.extension().string();
  // The extension is lowercased, so "LOGO.PNG" gets image/png; an unknown or missing extension
  // gets application/octet-stream.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Replaces each {{ name }} (spaces and tabs trimmed) with the HTML-escaped value, and an unknown
// name with nothing. With ui_version "1.2", "v{{ ui_version }}" gives "v1.2". An unclosed "{{"
// ends the scan, and the rest is copied verbatim.
std::string render_template(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string name(text.substr(open + 2, close - open - 2));
    size_t b = name.find_first_not_of(" \t");
    size_t e = name.find_last_not_of(" \t");
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    auto it = values.find(name);
    if (it != values.end()) out += html_escape(it->second);
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

std::string quote_url_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Unreserved characters and '/' stay as they are; every other byte, each byte of a UTF-8
    // sequence included, becomes %XX in uppercase hex, so a space becomes %20.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<double> file_mtime_seconds(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // file_clock is converted to the system clock, giving seconds since the Unix epoch with a
  // fraction.
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

nlohmann::json debug_ui_info(const Config& config) {
  auto mtime = [](const fs::path& file) -> nlohmann::json {
    auto value = file_mtime_seconds(file);
    // A file whose time cannot be read shows as null rather than failing the whole report.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  return {
      {"ui_version", UI_VERSION},
      {"cwd", fs::current_path().string()},
      {"app_root", config.bundle_dir.string()},
      {"template_folder", config.template_dir.string()},
      {"static_folder", config.static_dir.string()},
      {"index_html_mtime", mtime(config.template_dir / "index.html")},
      {"styles_css_mtime", mtime(config.static_dir / "css" / "styles.css")},
      {"scripts_js_mtime", mtime(config.static_dir / "js" / "scripts.js")},
  };
}

void register_page_routes(httplib::Server& server, const Config& config) {
  server.Get("/", [&config](const httplib::Request&, httplib::Response& res) {
    // Read on every request, so an edited page shows on reload.
    std::string page = read_file(config.template_dir / "index.html");
    res.status = 200;
    res.set_content(render_template(page, {{"ui_version", UI_VERSION}}), "text/html; charset=utf-8");
  });

  server.Get("/__debug/ui", [&config](const httplib::Request&, httplib::Response& res) {
    // fs::current_path and the string conversions may throw; the 500 answer still carries the UI
    // version.
    try {
      send_json(res, 200, debug_ui_info(config));
    } catch (const std::exception& e) {
      send_json(res, 500, {{"ui_version", UI_VERSION}, {"error", e.what()}});
    }
  });

  // [\s\S] matches any character, line breaks included; the captured part is percent-encoded
  // before it goes into the Location.
  server.Get(R"(/help/([\s\S]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/static/help/" + quote_url_path(req.matches[1].str()), 302);
  });

  server.Get(R"(/static/(.+))", [&config](const httplib::Request& req, httplib::Response& res) {
    auto file = resolve_static_path(config.static_dir, req.matches[1].str());
    if (!file) {
      // The body is left empty so that the error handler's check for an empty body lets it write
      // the 404 page.
      res.status = 404;  // the 404 page follows from the error handler
      return;
    }
    std::string content = read_file(*file);
    res.status = 200;
    // For HTML, CSS, JavaScript and JSON files, the post-routing response rule replaces this
    // header with no-store.
    res.set_header("Cache-Control", "no-cache, max-age=0");
    res.set_content(std::move(content), mime_type_for(*file));
  });
}

}  // namespace circuva::app
