// Reason phrases of the HTTP status codes that the planner answers or meets from the services it
// calls.
#pragma once

#include <optional>
#include <string_view>

namespace circuva {

// The standard reason phrase ("Not Found" for 404); nullopt for a code not in the list.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace circuva
