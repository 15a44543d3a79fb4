#pragma once
// Small helpers shared by every JSON route: reading a request body, writing JSON
// answers and error answers. Handlers stay thin: read with these, call a plain
// function, write with these.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace circuva::app {

using Json = nlohmann::json;

// True for application/json and application/<anything>+json, parameters ignored.
bool is_json_content_type(std::string_view content_type);

// Writes `body` as the JSON answer with `status`.
void send_json(httplib::Response& res, int status, const Json& body);

// Writes {"status": "error", "message": message} with `status`.
void send_json_error(httplib::Response& res, int status, const std::string& message);

// "Payload Too Large: ..." naming the limit in MiB.
std::string body_too_large_message(std::size_t limit_bytes);

// A JSON body whose "points" member is a list of more than `limit` entries is answered 413
// ("Payload Too Large: ..." naming both counts) before it is parsed; true then.
bool refuse_too_many_points(std::string_view body, std::size_t limit, httplib::Response& res);

// Every body is read with the nesting limit of common/json_limits.hpp: deeper documents
// are refused before anything is built or walked.
//
// Strict body reading for routes that require JSON: a body not declared JSON is
// answered 415, malformed or too deeply nested JSON 400 (both as JSON error answers);
// then nullopt is returned and the handler just returns.
std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res);

// Lenient body reading: the parsed body, or nullopt when it is missing, not declared
// JSON or malformed. Nothing is written to the answer.
std::optional<Json> try_read_json_body(const httplib::Request& req);

// Parsing only, for callers that decide themselves what a failure means. Throws
// std::invalid_argument with a readable message when the body is not JSON or too deep.
Json parse_json_body(const httplib::Request& req);

// HTML error page of the framework (404, 500, ...).
std::string error_page_html(int status);

// Escapes text for HTML element content and attribute values.
std::string html_escape(std::string_view text);

// Reason phrase of a status ("Not Found").
std::string status_reason(int status);

}  // namespace circuva::app
