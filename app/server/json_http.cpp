#include "app/server/json_http.hpp"
#include "common/http_status.hpp"
#include "common/json_limits.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <variant>

namespace circuva::app {

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_json_content_type(std::string_view content_type) {
  std::string mime = to_lower_ascii(content_type.substr(0, content_type.find(';')));
  while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.pop_back();
  while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.front()))) mime.erase(mime.begin());
  if (mime == "application/json") return true;
  return mime.rfind("application/", 0) == 0 && mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Invalid UTF-8 in echoed text must not turn an answer into an exception.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_json_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"status", "error"}, {"message", message}});
}

std::string body_too_large_message(std::size_t limit_bytes) {
  return "Payload Too Large: the request body is larger than the limit of " +
         format_g(static_cast<double>(limit_bytes) / (1024.0 * 1024.0)) + " MiB";
}

bool refuse_too_many_points(const Json& body, std::size_t limit, httplib::Response& res) {
  if (!body.is_object()) return false;
  auto points = body.find("points");
  if (points == body.end() || !points->is_array() || points->size() <= limit) return false;
  send_json_error(res, 413,
                  "Payload Too Large: the request has " + std::to_string(points->size()) +
                      " points, more than the limit of " + std::to_string(limit));
  return true;
}

namespace {

constexpr const char* MALFORMED_BODY = "Bad Request: failed to decode JSON object";

// The body as JSON, or the message of a 400 answer.
std::variant<Json, std::string> read_body(const httplib::Request& req) {
  auto read = read_bounded_json(req.body);
  if (read.value) return std::move(*read.value);
  if (read.fault == JsonFault::TOO_DEEP) return "Bad Request: " + read.message;
  return std::string(MALFORMED_BODY);
}

}  // namespace

Json parse_json_body(const httplib::Request& req) {
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    throw std::invalid_argument(
        "Unsupported Media Type: did not attempt to load JSON data because the request Content-Type was not "
        "'application/json'.");
  }
  auto body = read_body(req);
  if (auto* message = std::get_if<std::string>(&body)) throw std::invalid_argument(*message);
  return std::move(std::get<Json>(body));
}

std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res) {
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    send_json_error(res, 415, "Unsupported Media Type: the request body must be JSON (Content-Type application/json)");
    return std::nullopt;
  }
  auto body = read_body(req);
  if (auto* message = std::get_if<std::string>(&body)) {
    send_json_error(res, 400, *message);
    return std::nullopt;
  }
  return std::move(std::get<Json>(body));
}

std::optional<Json> try_read_json_body(const httplib::Request& req) {
  if (req.body.empty() || !is_json_content_type(req.get_header_value("Content-Type"))) return std::nullopt;
  auto read = read_bounded_json(req.body);
  return read.value;
}

std::string status_reason(int status) {
  if (auto phrase = http_reason_phrase(status)) return std::string(*phrase);
  return status >= 500 ? "Server Error" : "Error";
}

std::string error_page_html(int status) {
  std::string reason = status_reason(status);
  std::string detail;
  switch (status) {
    case 404:
      detail = "The requested URL was not found on the server.";
      break;
    case 500:
      detail = "The server encountered an internal error and was unable to complete your request.";
      break;
    default:
      detail = reason + ".";
  }
  return "<!doctype html>\n<html lang=\"en\">\n<title>" + std::to_string(status) + " " + html_escape(reason) +
         "</title>\n<h1>" + html_escape(reason) + "</h1>\n<p>" + html_escape(detail) + "</p>\n";
}

bool json_is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const Json& member_or_null(const Json& object, const char* key) {
  static const Json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

}  // namespace circuva::app
