/*
 * Maps a status code to its standard reason phrase with a single switch over a fixed list of 4xx
 * and 5xx codes.
 */
#include "common/http_status.hpp"

namespace circuva {

std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Any other code, such as 200 or 418, gives nullopt, and the caller picks its own text.
    default:
      return std::nullopt;
  }
}

}  // namespace circuva
