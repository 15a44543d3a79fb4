// Mixed traffic against the real planner from many clients at once.
//
// Starts build/circuva as a child process on a free loopback port and lets 16 clients (each
// on its own thread and keep-alive connection) send for 60 s a mix of point edits
// (/add_point, /bulk_add_points, /delete_point), small LKH solves (/calculate_route, 8 to 40
// random points) and settings reads (GET /api/refined/settings, or /__debug/ui where the
// planner has no settings route). Every answer is checked: point edits must show the
// client's own points, a solve must return a closed tour through exactly its points whose
// length, recomputed here, matches total_distance.
//
// Reported: requests per second, latency percentiles per kind and overall, errors, the
// planner's resident memory at the start, its peak and after the run, and afterwards that
// no solver process is left, no LKH work directory is left, the point store holds exactly
// the points the clients left in it, and memory has come back near its starting level.
// The exit status is non-zero when any of these fails.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/route_check.hpp"
#include "tests/support/test_support.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum Kind { ADD, BULK, DELETE, SOLVE, SETTINGS, KIND_COUNT };
const char* const KIND_NAMES[KIND_COUNT] = {"add_point", "bulk_add", "delete_point", "solve", "settings"};

// A field of /proc/<pid>/status in kibibytes (VmRSS, VmHWM), 0 when unreadable.
long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

size_t work_directories(const fs::path& root) {
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && it->path().filename().string().rfind("work_", 0) == 0) ++count;
  }
  return count;
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

using circuva::bench::Point;
using circuva::bench::point_of;

struct Shared {
  std::mutex mutex;
  std::vector<double> latencies[KIND_COUNT];
  long errors[KIND_COUNT] = {};
  std::vector<std::string> error_samples;
  std::vector<Point> left_in_store;  // what the clients leave behind

  void record(Kind kind, double seconds, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    latencies[kind].push_back(seconds);
    if (!error.empty()) {
      ++errors[kind];
      if (error_samples.size() < 10) error_samples.push_back(std::string(KIND_NAMES[kind]) + ": " + error);
    }
  }
};

// One client: its own connection, its own region of the plane, the points it added.
void client_loop(const std::string& url, int id, Clock::time_point until, const std::string& settings_path,
                 Shared& shared) {
  httplib::Client client(url);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(120, 0);
  std::mt19937 rng(1000u + static_cast<unsigned>(id));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double base_x = 100000.0 * (id + 1);
  std::vector<Point> mine;
  auto fresh_point = [&] { return Point{base_x + 1000.0 * unit(rng), 1000.0 * unit(rng), 0.0}; };
  // The store answers with every point; ours must be among them.
  auto holds_mine = [&](const json& answer) -> std::string {
    std::multiset<Point> stored;
    for (const auto& p : answer.at("points")) stored.insert(point_of(p));
    for (const auto& p : mine) {
      if (!stored.count(p)) return "a point of this client is missing from the store";
    }
    return {};
  };

  while (Clock::now() < until) {
    const double roll = unit(rng);
    Kind kind = roll < 0.35 ? ADD : roll < 0.45 ? BULK : roll < 0.75 ? DELETE : roll < 0.85 ? SOLVE : SETTINGS;
    if (kind == DELETE && mine.empty()) kind = ADD;
    if ((kind == ADD || kind == BULK) && mine.size() > 40) kind = DELETE;

    std::string error;
    const auto start = Clock::now();
    std::optional<httplib::Result> res;
    try {
      switch (kind) {
        case ADD: {
          const Point p = fresh_point();
          res.emplace(client.Post("/add_point", json{{"x", p[0]}, {"y", p[1]}}.dump(), "application/json"));
          if (*res && (*res)->status == 200) {
            mine.push_back(p);
            error = holds_mine(json::parse((*res)->body));
          }
          break;
        }
        case BULK: {
          json points = json::array();
          std::vector<Point> added;
          for (int i = 0; i < 5; ++i) {
            added.push_back(fresh_point());
            points.push_back({{"x", added.back()[0]}, {"y", added.back()[1]}});
          }
          res.emplace(client.Post("/bulk_add_points", json{{"points", points}}.dump(), "application/json"));
          if (*res && (*res)->status == 200) mine.insert(mine.end(), added.begin(), added.end());
          break;
        }
        case DELETE: {
          const size_t at = static_cast<size_t>(unit(rng) * mine.size()) % mine.size();
          const Point p = mine[at];
          res.emplace(client.Post("/delete_point", json{{"x", p[0]}, {"y", p[1]}, {"tolerance", 1e-6}}.dump(),
                                  "application/json"));
          if (*res && (*res)->status == 200) {
            mine.erase(mine.begin() + static_cast<long>(at));
            const json answer = json::parse((*res)->body);
            if (point_of(answer.at("point")) != p) error = "deleted another point";
            if (error.empty()) error = holds_mine(answer);
          }
          break;
        }
        case SOLVE: {
          const int n = 8 + static_cast<int>(unit(rng) * 33);
          std::vector<Point> points;
          json list = json::array();
          for (int i = 0; i < n; ++i) {
            points.push_back({1000.0 * unit(rng), 1000.0 * unit(rng), 0.0});
            list.push_back({{"x", points.back()[0]}, {"y", points.back()[1]}});
          }
          res.emplace(client.Post("/calculate_route", json{{"method", "LKH-3.0.10"}, {"points", list}}.dump(),
                                  "application/json"));
          if (*res && (*res)->status == 200)
            error = circuva::bench::check_route(json::parse((*res)->body), points).fault;
          break;
        }
        case SETTINGS:
          res.emplace(client.Get(settings_path));
          if (*res && (*res)->status == 200 && !json::parse((*res)->body).is_object()) error = "not a JSON object";
          break;
        case KIND_COUNT:
          break;
      }
      if (!res) {
        error = "no request sent";
      } else if (!*res) {
        error = "transport: " + httplib::to_string(res->error());
      } else if ((*res)->status != 200 && error.empty()) {
        error = "status " + std::to_string((*res)->status) + ": " + (*res)->body.substr(0, 200);
      }
    } catch (const std::exception& e) {
      error = std::string("unreadable answer: ") + e.what();
    }
    shared.record(kind, std::chrono::duration<double>(Clock::now() - start).count(), error);
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.left_in_store.insert(shared.left_in_store.end(), mine.begin(), mine.end());
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  double seconds = 60.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clients" && i + 1 < argc) {
      clients = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1.0, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: load_bench [--clients N] [--seconds S]\n");
      return 2;
    }
  }

  circuva::test::PlannerProcess planner;
  if (!planner.started() || !planner.wait_until_serving(20.0)) {
    std::fprintf(stderr, "the planner did not start: %s\n", planner.start_error().c_str());
    return 1;
  }
  const int pid = planner.child().pid();
  const fs::path work_root = planner.local_app_data() / "Veranto" / "Circuva" / "lkh";
  httplib::Client probe(planner.url());
  std::string settings_path = "/api/refined/settings";
  if (auto res = probe.Get(settings_path); !res || res->status != 200) settings_path = "/__debug/ui";

  // Warm-up: two seconds of the same traffic, so the start figure includes what stays loaded
  // (solver binary in the page cache, allocator arenas, worker threads).
  {
    Shared warm;
    client_loop(planner.url(), 99, Clock::now() + std::chrono::seconds(2), settings_path, warm);
    probe.Post("/clear_all", "", "application/json");
  }
  const long rss_start = status_kib(pid, "VmRSS");

  Shared shared;
  std::atomic<bool> sampling{true};
  long rss_peak = rss_start;
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak, status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto started = Clock::now();
  const auto until = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back(client_loop, planner.url(), c, until, settings_path, std::ref(shared));
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  sampling = false;
  sampler.join();

  // The store must hold exactly what the clients left in it.
  bool failed = false;
  std::string store_check = "ok";
  {
    auto res = probe.Post("/add_point", json{{"x", -1}, {"y", -1}}.dump(), "application/json");
    std::multiset<Point> stored, expected(shared.left_in_store.begin(), shared.left_in_store.end());
    expected.insert({-1, -1, 0});
    if (res && res->status == 200) {
      const json answer = json::parse(res->body);
      for (const auto& p : answer.at("points")) stored.insert(point_of(p));
    }
    if (stored != expected) {
      store_check = "MISMATCH (" + std::to_string(stored.size()) + " stored, " + std::to_string(expected.size()) +
                    " expected; " + (res ? "status " + std::to_string(res->status) : httplib::to_string(res.error())) +
                    ")";
      failed = true;
    }
    probe.Post("/clear_all", "", "application/json");
  }
  // Solvers are gone once their requests are answered; give the kernel a moment to reap.
  std::vector<int> stray;
  for (int i = 0; i < 50; ++i) {
    stray = circuva::test::live_children_of(pid);
    if (stray.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t dirs_left = work_directories(work_root);
  const long rss_end = status_kib(pid, "VmRSS");
  const long hwm = status_kib(pid, "VmHWM");

  std::printf("load_bench: %d clients, %.1f s, planner pid %d, settings reads on %s\n", clients, elapsed, pid,
              settings_path.c_str());
  std::printf("%-13s %8s %9s %9s %9s %9s %9s %7s\n", "kind", "requests", "p50 ms", "p90 ms", "p99 ms", "max ms",
              "req/s", "errors");
  std::vector<double> all;
  long total_errors = 0;
  for (int k = 0; k < KIND_COUNT; ++k) {
    auto& v = shared.latencies[k];
    std::sort(v.begin(), v.end());
    all.insert(all.end(), v.begin(), v.end());
    total_errors += shared.errors[k];
    std::printf("%-13s %8zu %9.2f %9.2f %9.2f %9.2f %9.1f %7ld\n", KIND_NAMES[k], v.size(), 1000 * percentile(v, 50),
                1000 * percentile(v, 90), 1000 * percentile(v, 99), v.empty() ? 0.0 : 1000 * v.back(),
                v.size() / elapsed, shared.errors[k]);
  }
  std::sort(all.begin(), all.end());
  std::printf("%-13s %8zu %9.2f %9.2f %9.2f %9.2f %9.1f %7ld\n", "all", all.size(), 1000 * percentile(all, 50),
              1000 * percentile(all, 90), 1000 * percentile(all, 99), all.empty() ? 0.0 : 1000 * all.back(),
              all.size() / elapsed, total_errors);
  for (const auto& e : shared.error_samples) std::printf("  error: %s\n", e.c_str());

  // Near the start: allocator caches may keep some freed memory, but not a run's worth.
  const long allowed = rss_start + std::max(32L * 1024, rss_start / 2);
  const bool memory_back = rss_end <= allowed;
  std::printf("memory (RSS): start %.1f MiB, peak %.1f MiB (VmHWM %.1f MiB), after %.1f MiB: %s\n", rss_start / 1024.0,
              rss_peak / 1024.0, hwm / 1024.0, rss_end / 1024.0,
              memory_back ? "back near the start" : "NOT BACK NEAR THE START");
  std::printf("solver processes left: %zu, work directories left: %zu, point store: %s\n", stray.size(), dirs_left,
              store_check.c_str());
  failed = failed || total_errors > 0 || !stray.empty() || dirs_left > 0 || !memory_back || all.empty();
  std::printf("%s\n", failed ? "FAILED" : "ok");
  return failed ? 1 : 0;
}
