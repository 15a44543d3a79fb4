/*
 * Reads request bodies as JSON and writes JSON and HTML answers for the routes. `read_body` wraps
 * `read_bounded_json` and yields either a document or the message of a 400 answer. The three
 * readers first check the Content-Type, then differ only in what a failure does: `parse_json_body`
 * throws, `read_json_body` writes a 415 or 400 answer, and `try_read_json_body` returns nullopt.
 * `refuse_too_many_points` counts list entries in one SAX pass before any document is built, and
 * `error_page_html` builds escaped pages from `status_reason`.
 */
#include "app/server/json_http.hpp"
#include "common/http_status.hpp"
#include "common/json_limits.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <variant>

namespace circuva::app {

// Both quote kinds are escaped, so the result is usable inside attribute values quoted either way.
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
  // Parameters after ';' are cut off, then the type is lowercased and trimmed:
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and is accepted.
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
  // A limit of 10485760 bytes gives 10 here, before format_g renders it.
  return "Payload Too Large: the request body is larger than the limit of " +
         format_g(static_cast<double>(limit_bytes) / (1024.0 * 1024.0)) + " MiB";
}

namespace {

// Counts the entries of the body's top-level "points" lists without building the document:
// a body of a million points would take hundreds of megabytes as a document before it
// could be refused. Gives up (nothing counted) on malformed text, which the parser reports.
class PointCounter : public nlohmann::json_sax<Json> {
 public:
  // The largest entry count over all top-level "points" lists; a repeated key keeps the maximum.
  std::size_t most() const { return most_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Only keys of the outermost object count; a "points" key deeper down is ignored.
    if (depth_ == 1) points_key_ = name == "points";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    // Entries sit at depth 2, one inside the list; nested values of an entry are deeper and add
    // nothing. For {"points":[[1,2],[3,4]]}, each inner array counts once, giving 2.
    if (in_points_ && depth_ == 2) most_ = std::max(most_, ++count_);
    return true;
  }
  bool open(bool array) {
    // A container opened inside the list is itself one entry, so it is counted before the depth
    // grows.
    value();
    if (depth_ == 1 && array && points_key_) {
      in_points_ = true;
      count_ = 0;
    }
    ++depth_;
    return true;
  }
  bool close() {
    // Depth back at 1 means the points list (or another top-level member) has closed.
    if (--depth_ == 1) in_points_ = false;
    return true;
  }

  std::size_t depth_ = 0, count_ = 0, most_ = 0;
  bool points_key_ = false, in_points_ = false;
};

}  // namespace

bool refuse_too_many_points(std::string_view body, std::size_t limit, httplib::Response& res) {
  PointCounter counter;
  // The last argument false means input after the first value does not fail the parse; the return
  // value is not checked, so only the count reached decides.
  Json::sax_parse(body.begin(), body.end(), &counter, nlohmann::json::input_format_t::json, false);
  // A count equal to the limit still passes.
  if (counter.most() <= limit) return false;
  send_json_error(res, 413,
                  "Payload Too Large: the request has " + std::to_string(counter.most()) +
                      " points, more than the limit of " + std::to_string(limit));
  return true;
}

namespace {

constexpr const char* MALFORMED_BODY = "Bad Request: failed to decode JSON object";

// The body as JSON, or the message of a 400 answer.
std::variant<Json, std::string> read_body(const httplib::Request& req) {
  auto read = read_bounded_json(req.body);
  if (read.value) return std::move(*read.value);
  // Only a too-deep document gets its own message; every other fault gives the fixed
  // malformed-body message.
  if (read.fault == JsonFault::TOO_DEEP) return "Bad Request: " + read.message;
  return std::string(MALFORMED_BODY);
}

}  // namespace

Json parse_json_body(const httplib::Request& req) {
  // The type is checked first, so a body not declared JSON is never parsed.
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
  // An empty body returns nullopt without any parse, and every fault is dropped.
  if (req.body.empty() || !is_json_content_type(req.get_header_value("Content-Type"))) return std::nullopt;
  auto read = read_bounded_json(req.body);
  return read.value;
}

std::string status_reason(int status) {
  if (auto phrase = http_reason_phrase(status)) return std::string(*phrase);
  // A status without a phrase falls back by class: 599 gives "Server Error", 499 gives "Error".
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
      // Other statuses repeat the reason with a period, for example "Method Not Allowed." when 405
      // has that phrase.
      detail = reason + ".";
  }
  return "<!doctype html>\n<html lang=\"en\">\n<title>" + std::to_string(status) + " " + html_escape(reason) +
         "</title>\n<h1>" + html_escape(reason) + "</h1>\n<p>" + html_escape(detail) + "</p>\n";
}

}  // namespace circuva::app
