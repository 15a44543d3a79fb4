// The refined solver executable: one command per process, one JSON line in, one JSON line out.
//   refined_tsp_cli settings-json | resolve-settings-json | solve-json | --self-check
// Exit status 0 on success, 2 for a refused request, 1 when the solver itself failed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "solvers/console_stop.hpp"
#include "solvers/refined/settings.hpp"
#include "solvers/refined/solve.hpp"

using nlohmann::json;
using namespace circuva::refined;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_answered{false};  // the answer line is out

// SIGTERM ends the search; the best tour so far is still answered.
extern "C" void on_term(int) { g_stop.store(true); }

json success(json body) {
  body["schema_version"] = PROTOCOL_SCHEMA_VERSION;
  body["status"] = "success";
  return body;
}

json failure(const std::string& code, const std::string& message, const std::string& field) {
  json error = {{"code", code}, {"message", message}};
  if (!field.empty()) error["field"] = field;
  return {{"schema_version", PROTOCOL_SCHEMA_VERSION}, {"status", "error"}, {"error", error}};
}

// The request: all of standard input, one JSON object (blank lines around it are allowed).
// `received` is set once the whole text has arrived: a solve's time budget counts from there, so
// a slow writer does not eat into the search.
json read_request(std::chrono::steady_clock::time_point* received = nullptr) {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (received) *received = std::chrono::steady_clock::now();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    throw ProtocolError("invalid_json", "the request is empty; expected one JSON object on standard input");
  json request;
  try {
    request = json::parse(text);
  } catch (const json::exception& e) {
    throw ProtocolError("invalid_json", std::string("the request is not valid JSON: ") + e.what());
  }
  if (!request.is_object()) throw ProtocolError("invalid_input", "the request must be a JSON object");
  auto v = request.find("schema_version");
  if (v == request.end() || !v->is_number_integer() || v->get<long long>() != PROTOCOL_SCHEMA_VERSION)
    throw ProtocolError("incompatible_solver", "this solver speaks protocol schema_version 1", "schema_version");
  return request;
}

json run(const std::string& command) {
  if (command == "settings-json")
    return success({{"capabilities", capabilities()}, {"engine_version", ENGINE_VERSION}});
  if (command == "resolve-settings-json") {
    const Settings s = resolve_settings(read_request());
    return success({{"effective_settings", s.effective()}, {"engine_version", ENGINE_VERSION}});
  }
  if (command == "solve-json") {
    std::chrono::steady_clock::time_point received;
    const json request = read_request(&received);
    return solve(request, received, &g_stop, stderr);
  }
  if (command == "--self-check") {
    json checks = self_check();
    for (auto& [name, ok] : checks.items())
      if (!ok.get<bool>()) return failure("solver_failure", "self-check failed: " + name, "");
    return success({{"checks", checks}, {"engine_version", ENGINE_VERSION}});
  }
  throw ProtocolError(
      "invalid_input",
      "unknown command '" + command + "'; expected settings-json, resolve-settings-json, solve-json or --self-check");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_term);
  circuva::solvers::stop_on_console_events(g_stop, g_answered);
  std::ios::sync_with_stdio(false);
  json answer;
  int status = 0;
  try {
    answer = run(argc >= 2 ? argv[1] : "");
    if (answer["status"] != "success") status = 1;
  } catch (const ProtocolError& e) {
    answer = failure(e.code, e.what(), e.field);
    status = 2;
  } catch (const std::exception& e) {
    std::cerr << "refined_tsp_cli: " << e.what() << "\n";
    answer = failure("solver_failure", std::string("internal failure: ") + e.what(), "");
    status = 1;
  }
  // Non-ASCII escaped, invalid UTF-8 replaced: the answer is always one valid ASCII line.
  std::cout << answer.dump(-1, ' ', true, json::error_handler_t::replace) << "\n";
  std::cout.flush();
  g_answered.store(true);
  return status;
}
