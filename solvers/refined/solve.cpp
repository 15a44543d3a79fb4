#include "solvers/refined/solve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "solvers/engine/bound.hpp"
#include "solvers/engine/bound_thread.hpp"
#include "solvers/engine/held_karp.hpp"
#include "solvers/engine/route_shape.hpp"
#include "solvers/engine/solver.hpp"
#include "solvers/refined/progress.hpp"

namespace circuva::refined {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
namespace engine = circuva::engine;

namespace {

// Coordinates beyond this would make the scaled integer lengths overflow.
constexpr double MAX_COORDINATE = 1e9;

struct Points {
  std::vector<std::array<double, 3>> xyz;
  int dimension = 2;
};

[[noreturn]] void refuse(const char* code, const std::string& field, const std::string& message) {
  throw ProtocolError(code, message, field);
}

bool is_hex24(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 24 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Points read_points(const json& request) {
  auto it = request.find("problem");
  if (it == request.end() || !it->is_object()) refuse("invalid_input", "problem", "must be an object");
  const json& problem = *it;
  auto mt = problem.find("metric");
  if (mt == problem.end() || !mt->is_string() || (*mt != "EXACT_2D" && *mt != "EXACT_3D"))
    refuse("unsupported_problem", "problem.metric", "expected EXACT_2D or EXACT_3D");
  Points pts;
  pts.dimension = *mt == "EXACT_3D" ? 3 : 2;
  auto pv = problem.find("points");
  if (pv == problem.end() || !pv->is_array()) refuse("invalid_input", "problem.points", "must be an array");
  if (pv->size() < 3) refuse("invalid_input", "problem.points", "at least 3 points are required");
  pts.xyz.reserve(pv->size());
  const std::string shape = pts.dimension == 3 ? "must be an array of 2 or 3 numbers" : "must be an array of 2 numbers";
  for (size_t i = 0; i < pv->size(); ++i) {
    const json& p = (*pv)[i];
    const std::string field = "problem.points[" + std::to_string(i) + "]";
    if (!p.is_array() || p.size() < 2 || p.size() > static_cast<size_t>(pts.dimension))
      refuse("invalid_input", field, shape);
    std::array<double, 3> c{0, 0, 0};
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].is_number()) refuse("invalid_input", field, shape);
      c[k] = p[k].get<double>();
      if (!std::isfinite(c[k]) || std::abs(c[k]) > MAX_COORDINATE)
        refuse("invalid_input", field, "coordinates must be finite numbers within +/-1e9");
    }
    pts.xyz.push_back(c);
  }
  return pts;
}

// An open route is solved as a tour through one extra node, on an explicit matrix of (n + 1)^2
// costs: beyond this many points that matrix takes too much memory.
constexpr int OPEN_ROUTE_MAX_POINTS = 5000;

// "problem.route_shape" (absent or null: the closed tour of old, and the answer as before).
std::optional<engine::RouteShape> read_route_shape(const json& problem, int n) {
  auto it = problem.find("route_shape");
  if (it == problem.end() || it->is_null()) return std::nullopt;
  const std::string field = "problem.route_shape";
  if (!it->is_object()) refuse("invalid_input", field, "must be an object or null");
  for (auto m = it->begin(); m != it->end(); ++m)
    if (m.key() != "return_to_start" && m.key() != "start" && m.key() != "end")
      refuse("invalid_input", field + "." + m.key(), "unknown key (expected return_to_start, start, end)");
  engine::RouteShape shape;
  if (auto rt = it->find("return_to_start"); rt != it->end()) {
    if (!rt->is_boolean()) refuse("invalid_input", field + ".return_to_start", "must be true or false");
    shape.return_to_start = rt->get<bool>();
  }
  auto point_index = [&](const char* key) -> std::optional<int> {
    auto v = it->find(key);
    if (v == it->end() || v->is_null()) return std::nullopt;
    const std::string message = "must be null or the 0-based index of a point (0 to " + std::to_string(n - 1) + ")";
    if (!v->is_number_integer()) refuse("invalid_input", field + "." + key, message);
    const long long i = v->is_number_unsigned() ? static_cast<long long>(std::min<uint64_t>(v->get<uint64_t>(), n))
                                                : v->get<long long>();
    if (i < 0 || i >= n) refuse("invalid_input", field + "." + key, message);
    return static_cast<int>(i);
  };
  shape.start = point_index("start");
  shape.end = point_index("end");
  if (!shape.open()) {
    if (shape.end && shape.end != shape.start)
      refuse("invalid_input", field + ".end", "a closed tour ends where it starts: null or equal to start");
    shape.end = std::nullopt;
    return shape;
  }
  if (shape.start && shape.start == shape.end)
    refuse("invalid_input", field + ".end", "an open route cannot end at its start (use return_to_start true)");
  if (n > OPEN_ROUTE_MAX_POINTS)
    refuse("invalid_input", field,
           "open routes take at most " + std::to_string(OPEN_ROUTE_MAX_POINTS) + " points (" + std::to_string(n) +
               " given)");
  return shape;
}

LkhParams read_lkh(const json& request) {
  LkhParams l;
  auto it = request.find("lkh");
  if (it == request.end() || it->is_null()) return l;
  if (!it->is_object()) refuse("invalid_settings", "lkh", "must be an object");
  struct Spec {
    const char* key;
    int* value;
    int lo, hi;
  };
  const Spec specs[] = {{"move_type", &l.move_type, 3, 5},
                        {"patching_c", &l.patching_c, 0, 5},
                        {"patching_a", &l.patching_a, 0, 5},
                        {"runs", &l.runs, 1, 20},
                        {"max_trials", &l.max_trials, 1, 1000000},
                        {"max_candidates", &l.max_candidates, 1, 100},
                        {"initial_period", &l.initial_period, 1, 1000000},
                        {"popmusic_solutions", &l.popmusic_solutions, 1, 100}};
  for (auto m = it->begin(); m != it->end(); ++m) {
    const Spec* s = std::find_if(std::begin(specs), std::end(specs), [&](const Spec& x) { return m.key() == x.key; });
    if (s == std::end(specs)) refuse("invalid_settings", "lkh." + m.key(), "unknown setting");
    if (!m->is_null()) *s->value = static_cast<int>(bounded_integer(*m, s->lo, s->hi, std::string("lkh.") + s->key));
  }
  return l;
}

engine::CandidateType candidate_type(const std::string& name) {
  if (name == "DELAUNAY") return engine::CandidateType::DELAUNAY;
  if (name == "DELAUNAY PURE") return engine::CandidateType::DELAUNAY_PURE;
  if (name == "NEAREST-NEIGHBOR") return engine::CandidateType::NEAREST_NEIGHBOR;
  if (name == "POPMUSIC") return engine::CandidateType::POPMUSIC;
  if (name == "QUADRANT") return engine::CandidateType::QUADRANT;
  return engine::CandidateType::ALPHA;
}

std::string read_candidate_set_type(const json& request) {
  auto it = request.find("candidate_set_type");
  if (it == request.end() || it->is_null()) return "DELAUNAY";
  static const char* names[] = {"ALPHA", "DELAUNAY", "DELAUNAY PURE", "POPMUSIC", "QUADRANT"};
  if (it->is_string())
    for (const char* n : names)
      if (*it == n) return n;
  refuse("invalid_settings", "candidate_set_type",
         "expected one of ['ALPHA', 'DELAUNAY', 'DELAUNAY PURE', 'POPMUSIC', 'QUADRANT']");
}

// The route's exact length: around the tour, or along an open path (`closed` false).
double exact_length(const Points& pts, const std::vector<int>& tour, bool closed = true) {
  double total = 0;
  const size_t n = tour.size();
  for (size_t k = 0; k + (closed ? 0 : 1) < n; ++k) {
    const auto& a = pts.xyz[tour[k]];
    const auto& b = pts.xyz[tour[k + 1 == n ? 0 : k + 1]];
    total += std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  }
  return total;
}

// The points' exact distances, row-major.
std::vector<double> distance_matrix(const Points& pts) {
  const size_t n = pts.xyz.size();
  std::vector<double> d(n * n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const auto& a = pts.xyz[i];
      const auto& b = pts.xyz[j];
      d[i * n + j] =
          std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    }
  return d;
}

// The engine's exact metric keeps three decimals of its coordinates; coordinates moved to the
// origin and multiplied by scale / 1000 make its integer lengths floor(scale * d + 0.5). The scale
// is the largest power of ten that keeps the bounding box's diagonal within `max_units`.
struct Scaled {
  engine::Problem problem;
  int64_t scale = 1;
};

Scaled scale_problem(const Points& pts, double max_units) {
  std::array<double, 3> lo{pts.xyz[0]}, hi{pts.xyz[0]};
  for (const auto& p : pts.xyz)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  const double diag = std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
  int digits = 0;
  if (diag > 0) digits = std::clamp(static_cast<int>(std::floor(std::log10(max_units / diag))), 0, 15);
  Scaled s;
  for (int k = 0; k < digits; ++k) s.scale *= 10;
  const double f = static_cast<double>(s.scale) / engine::EXACT_SCALE;
  engine::Problem& p = s.problem;
  p.n = static_cast<int>(pts.xyz.size());
  p.metric = pts.dimension == 3 ? engine::Metric::EXACT_3D : engine::Metric::EXACT_2D;
  for (const auto& c : pts.xyz) {
    p.x.push_back((c[0] - lo[0]) * f);
    p.y.push_back((c[1] - lo[1]) * f);
    if (pts.dimension == 3) p.z.push_back((c[2] - lo[2]) * f);
  }
  return s;
}

// The points as the LKH path hands them to LKH-3: seven significant digits, distances rounded
// to integers (its default edge weight type; the request does not carry another). The seed
// then makes the same engine work as the LKH path and finds its tour in its time; on finer
// distances the same search takes two to three times as long.
engine::Problem lkh_path_problem(const Points& pts) {
  engine::Problem p;
  p.n = static_cast<int>(pts.xyz.size());
  p.metric = pts.dimension == 3 ? engine::Metric::EUC_3D : engine::Metric::EUC_2D;
  auto as_written = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6e", v);
    return std::strtod(text, nullptr);
  };
  for (const auto& c : pts.xyz) {
    p.x.push_back(as_written(c[0]));
    p.y.push_back(as_written(c[1]));
    if (pts.dimension == 3) p.z.push_back(as_written(c[2]));
  }
  return p;
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Why the search ended, in the answer's words: "converged" (its runs came back to their best
// tour after restarts, or spent them), "iterations" (the generations were spent), "budget" (the time
// ran out), "stopped" (asked to stop); the small-problem path answers "exact".
std::string end_reason(const std::string& stop_reason, const std::atomic<bool>* stop) {
  if (stop && stop->load()) return "stopped";
  if (stop_reason == "deadline") return "budget";
  if (stop_reason == "max_generations") return "iterations";
  return "converged";
}

}  // namespace

engine::TourResult lkh_style_run(const engine::Problem& p, const LkhParams& l, const std::string& cand_type,
                                 const Settings& s, SteadyClock::time_point deadline, const std::atomic<bool>* stop,
                                 std::optional<SteadyClock::time_point> helpers_deadline,
                                 const engine::SearchParams* hooks) {
  const int threads = std::max(1, std::min(s.workers_lkh, l.runs));
  // The LKH path writes 3D points with ALPHA candidates when DELAUNAY is asked for.
  const bool delaunay = cand_type == "DELAUNAY" || cand_type == "DELAUNAY PURE";
  const bool space = p.metric == engine::Metric::EUC_3D || p.metric == engine::Metric::EXACT_3D;
  const engine::CandidateType type = space && delaunay ? engine::CandidateType::ALPHA : candidate_type(cand_type);
  std::vector<engine::TourResult> results(threads);
  auto work = [&](int t) {
    engine::SearchParams sp;
    sp.move_type = l.move_type;
    sp.patching_c = l.patching_c, sp.patching_a = l.patching_a;
    sp.runs = l.runs / threads + (t < l.runs % threads ? 1 : 0);
    sp.max_trials = l.max_trials;
    sp.candidate_type = type;
    sp.max_candidates = l.max_candidates;
    sp.initial_period = l.initial_period;
    sp.popmusic_solutions = l.popmusic_solutions;
    sp.seed = s.seed + static_cast<uint64_t>(t);
    // The first worker makes the LKH executable's solve for these parameters (which has no time
    // limit), so it is never cut before the budget is, and the budget does not change how it
    // searches; the extra workers only add runs.
    sp.cutoff = t == 0 ? deadline : std::min(helpers_deadline.value_or(deadline), deadline);
    sp.stop = stop;
    if (hooks) sp.on_improvement = hooks->on_improvement, sp.on_ascent = hooks->on_ascent;
    results[t] = engine::solve_tsp(p, sp);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  int best = 0;
  for (int t = 1; t < threads; ++t)
    if (results[t].cost < results[best].cost) best = t;
  return results[best];
}

SearchRun run_search(const engine::Problem& p, const Settings& s, const std::optional<LkhSeed>& hybrid,
                     SteadyClock::time_point started, SteadyClock::time_point deadline, const std::atomic<bool>* stop,
                     const SearchReports* reports) {
  SearchRun out;
  engine::PopulationParams pp = population_params(s);
  pp.deadline = deadline;
  pp.stop = stop;
  // Penalties in cost units of a problem with `units` per coordinate unit, as the caller takes them.
  auto ascent_of = [reports](double units) -> std::function<void(const std::vector<double>&, double)> {
    if (!reports || !reports->ascent) return {};
    return [reports, units](const std::vector<double>& pi, double) {
      std::vector<double> q(pi);
      for (double& v : q) v /= units;
      reports->ascent(q);
    };
  };
  if (reports) pp.on_improvement = reports->improvement, pp.on_ascent = ascent_of(reports->units);
  // The seed's problem has distances of its own (in the points' units): its tours are costed on p.
  engine::SearchParams seed_hooks;
  if (reports && hybrid) {
    if (reports->improvement)
      seed_hooks.on_improvement = [reports, &p](const std::vector<int>& tour, int64_t) {
        reports->improvement(tour, p.tour_cost(tour));
      };
    seed_hooks.on_ascent = ascent_of(hybrid->problem ? 1.0 : reports->units);
  }
  if (!hybrid) {
    out.result = engine::solve_population(p, pp);
    out.time_to_best_seconds = out.result.stats.time_to_best_seconds;
    return out;
  }
  if (s.groups.at("lkh_cooperation").at("use_lkh_candidates").get<bool>()) {
    pp.candidate_type = candidate_type(hybrid->candidate_set_type);
    pp.max_candidates = std::max(2, hybrid->params.max_candidates);
  }
  const double share = s.number("lkh_cooperation", "seed_time_share");
  const auto helpers_deadline =
      started + std::chrono::duration_cast<SteadyClock::duration>(share * (deadline - started));
  const engine::Problem& seed_problem = hybrid->problem ? *hybrid->problem : p;
  auto seed_run = [&](const Settings& seed_settings) {
    out.lkh_seed = lkh_style_run(seed_problem, hybrid->params, hybrid->candidate_set_type, seed_settings, deadline,
                                 stop, helpers_deadline, reports ? &seed_hooks : nullptr);
    // The seed's cost on the search's own distances, which may differ from the seed problem's.
    out.lkh_seed->cost = p.tour_cost(out.lkh_seed->tour);
    out.lkh_seconds = seconds_since(started);
  };
  double population_started = 0;
  if (s.workers_lkh > 1) {
    // A core for the seed, the others for the population search, which starts at once and
    // takes the seed in where a run would end by its limits.
    Settings seed_settings = s;
    seed_settings.workers_lkh = s.workers_lkh - 1;
    pp.run_workers = std::max(1, s.workers_run - 1);
    pp.batch_workers = std::max(1, s.workers_batch - 1);
    engine::LateMember late;
    pp.late_member = &late;
    std::exception_ptr failure;
    std::jthread seeder([&] {
      std::vector<int> tour;
      try {
        seed_run(seed_settings);
        tour = out.lkh_seed->tour;
      } catch (...) {
        failure = std::current_exception();
      }
      late.deliver(std::move(tour));
    });
    population_started = seconds_since(started);
    out.result = engine::solve_population(p, pp);
    seeder.join();
    if (failure) std::rethrow_exception(failure);
  } else {
    // One core: the seed first, then the population search from it with what is left.
    seed_run(s);
    pp.initial_tour = out.lkh_seed->tour;
    population_started = out.lkh_seconds;
    if (SteadyClock::now() >= deadline) {  // nothing left for the population search
      out.result.tour = out.lkh_seed->tour;
      out.result.cost = out.lkh_seed->cost;
      out.result.stats.stop_reason = "deadline";
      out.time_to_best_seconds = out.lkh_seconds;
      return out;
    }
    out.result = engine::solve_population(p, pp);
  }
  out.time_to_best_seconds = population_started + out.result.stats.time_to_best_seconds;
  // The answer is no worse than the seed.
  if (out.lkh_seed->cost < p.tour_cost(out.result.tour)) {
    out.result.tour = out.lkh_seed->tour;
    out.result.cost = out.lkh_seed->cost;
    out.time_to_best_seconds = out.lkh_seconds;
  }
  return out;
}

engine::PopulationParams population_params(const Settings& s) {
  engine::PopulationParams pp;
  pp.population = s.integer("refined", "beam_width");
  pp.runs = s.seed_count;
  pp.max_generations = s.integer("refined", "iterations");
  pp.no_improvement_limit = s.integer("refined", "no_improvement_limit");
  pp.stall_generations = s.integer("refined", "stall_generations");
  pp.restarts = s.integer("refined", "restarts");
  pp.children_per_generation = s.integer("refined", "candidates_per_state");
  pp.trials_per_child = s.integer("refined", "moves_per_candidate");
  pp.initial_trials_per_node = s.number("refined", "initial_trials_per_node");
  pp.initial_kicks_per_node = s.number("refined", "initial_kicks_per_node");
  pp.acceptance_tolerance = s.number("refined", "acceptance_tolerance");
  pp.move_type = s.integer("refined", "move_type");
  pp.candidate_type = candidate_type(s.groups.at("candidate_graph").at("type").get<std::string>());
  pp.max_candidates = s.integer("candidate_graph", "max_candidates");
  pp.initial_period = s.integer("candidate_graph", "initial_period");
  pp.popmusic_solutions = s.integer("candidate_graph", "popmusic_solutions");
  pp.seed = s.seed;
  pp.run_workers = s.workers_run;
  pp.batch_workers = s.workers_batch;
  return pp;
}

json solve(const json& request, SteadyClock::time_point started, const std::atomic<bool>* stop, std::FILE* progress) {
  auto jid = request.find("job_id");
  if (jid == request.end() || !is_hex24(*jid))
    refuse("invalid_input", "job_id", "must be 24 lower-case hexadecimal characters");
  const Points pts = read_points(request);
  const int n = static_cast<int>(pts.xyz.size());
  const std::optional<engine::RouteShape> shape = read_route_shape(request.at("problem"), n);
  const bool open = shape && shape->open();
  auto mode_it = request.find("solver_mode");
  if (mode_it == request.end() || !mode_it->is_string() || (*mode_it != "refined" && *mode_it != "hybrid_refined"))
    refuse("invalid_input", "solver_mode", "expected refined or hybrid_refined");
  const bool hybrid = *mode_it == "hybrid_refined";
  const std::string cand_type = read_candidate_set_type(request);
  const LkhParams lkh = read_lkh(request);
  const Settings s = resolve_settings(request);

  const double budget = s.budget_seconds(n);
  // Room for writing the answer after the search stops.
  const double reserve = std::min(0.3, 0.05 * budget);
  const auto deadline =
      started + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(budget - reserve));
  const Scaled scaled = scale_problem(pts, s.number("adapter", "max_edge_units"));
  // An open route: the same search on the tour through the points and one extra node (n), cut there.
  std::optional<engine::ShapedProblem> shaped;
  if (open) shaped = engine::open_route_problem(scaled.problem, *shape);
  const engine::Problem& searched = shaped ? shaped->problem : scaled.problem;
  // A tour of the search as the caller's route: cut at the extra node, or listed from the start.
  auto route_of = [&shape, open](const std::vector<int>& tour) {
    if (open) return engine::open_route_from_tour(tour, *shape);
    if (shape && shape->start) return engine::tour_from(tour, *shape->start);
    return tour;
  };
  auto length_of = [&pts, open](const std::vector<int>& route) { return exact_length(pts, route, !open); };

  json diagnostics = {{"mode", hybrid ? "hybrid_refined" : "refined"}, {"points", n}, {"budget_seconds", budget}};
  std::optional<LkhSeed> seed;
  if (hybrid) {
    engine::Problem lkh_problem = lkh_path_problem(pts);
    if (open) lkh_problem = engine::open_route_problem(lkh_problem, *shape).problem;
    seed = LkhSeed{lkh, cand_type, std::move(lkh_problem)};
  }
  const auto units = static_cast<double>(scaled.scale);
  std::optional<ProgressReporter> reporter;
  if (progress) reporter.emplace(progress, started, units);
  std::vector<int> tour;
  std::optional<double> lower_bound;
  if (searched.n <= engine::HELD_KARP_MAX_NODES) {
    // Few enough points for the optimum itself, on the exact distances: it is its own bound (of
    // a closed tour; an open route's length bounds nothing the bound thread would report).
    const auto started_exact = SteadyClock::now();
    tour = open ? engine::held_karp_tour(n + 1, engine::open_route_distances(n, distance_matrix(pts), *shape)).tour
                : engine::held_karp_tour(n, distance_matrix(pts)).tour;
    const std::vector<int> route = route_of(tour);
    const double length = length_of(route);
    if (!open) lower_bound = length;
    if (reporter) {
      reporter->improvement(route, std::llround(length * units));
      if (lower_bound) reporter->lower_bound(*lower_bound);
      reporter->flush();
    }
    const double seconds = seconds_since(started_exact);
    diagnostics.update({{"runs", 0},
                        {"generations", 0},
                        {"improvements", 0},
                        {"trials", 0},
                        {"initial_best_cost_scaled", std::llround(length * units)},
                        {"time_to_best_seconds", seconds},
                        {"stop_reason", "exact"},
                        {"end_reason", "exact"}});
  } else {
    // The bound on the points' exact distances (closed tours only), each new best reported.
    std::optional<engine::BoundThread> exact;
    if (!open && n <= engine::ONE_TREE_BOUND_MAX_NODES) {
      std::vector<double> x, y, z;
      for (const auto& c : pts.xyz) {
        x.push_back(c[0]), y.push_back(c[1]);
        if (pts.dimension == 3) z.push_back(c[2]);
      }
      exact.emplace(std::move(x), std::move(y), std::move(z), [&reporter](double bound) {
        if (reporter) reporter->lower_bound(bound);
      });
    }
    SearchReports reports;
    reports.units = units;
    // Reported as the answer's cost_scaled would be for the route: its exact length times scale,
    // rounded; the exact length is the level of the bound's ascent.
    if (reporter || exact)
      reports.improvement = [&reporter, &exact, &route_of, &length_of, units](const std::vector<int>& tour, int64_t) {
        const std::vector<int> route = route_of(tour);
        const double length = length_of(route);
        if (reporter) reporter->improvement(route, std::llround(length * units));
        if (exact) exact->offer_tour(length);
      };
    if (exact) reports.ascent = [&exact](const std::vector<double>& penalties) { exact->start(penalties); };
    const SearchRun run = run_search(searched, s, seed, started, deadline, stop, &reports);
    if (reporter) reporter->flush();
    lower_bound = exact ? exact->finish(EXACT_BOUND_WAIT) : std::nullopt;
    if (run.lkh_seed) {
      diagnostics["lkh_seed_cost_scaled"] =
          std::llround(length_of(route_of(run.lkh_seed->tour)) * static_cast<double>(scaled.scale));
      diagnostics["lkh_seed_seconds"] = run.lkh_seconds;
      diagnostics["lkh_seed_joins"] = run.result.stats.late_members;
    }
    const engine::PopulationStats& st = run.result.stats;
    diagnostics.update({{"runs", st.runs},
                        {"generations", st.generations},
                        {"improvements", st.improvements},
                        {"crossovers", st.crossovers},
                        {"regions_taken", st.regions_taken},
                        {"assemblies", st.assemblies},
                        {"population_kicks", st.population_kicks},
                        {"restarts", st.restarts},
                        {"trials", st.trials},
                        // An open route's tours also pay the extra node's blocked edge, if any.
                        {"initial_best_cost_scaled", st.initial_best_cost - (shaped ? shaped->fixed_cost : 0)},
                        {"candidates_seconds", st.candidates_seconds},
                        {"initial_population_seconds", st.initial_seconds},
                        {"time_to_best_seconds", run.time_to_best_seconds},
                        {"stop_reason", st.stop_reason},
                        {"end_reason", end_reason(st.stop_reason, stop)}});
    tour = run.result.tour;
  }
  const std::vector<int> route = route_of(tour);
  const double length = length_of(route);
  json answer = {{"schema_version", PROTOCOL_SCHEMA_VERSION},
                 {"status", "success"},
                 {"job_id", *jid},
                 {"route_indices", route},
                 {"cost_scaled", std::llround(length * static_cast<double>(scaled.scale))},
                 {"scale", scaled.scale},
                 {"profile", s.profile},
                 {"engine_version", ENGINE_VERSION},
                 {"elapsed_seconds", seconds_since(started)},
                 {"effective_settings", s.effective()},
                 {"diagnostics", diagnostics}};
  if (shape) answer["return_to_start"] = shape->return_to_start;
  if (lower_bound) answer["lower_bound"] = *lower_bound;
  if (stop && stop->load()) answer["stopped_early"] = true;
  return answer;
}

json self_check() {
  // Sixteen points on a circle (beyond the exact small-problem path, so that the search runs): the
  // optimal tour is the polygon, its length known exactly.
  constexpr int n = 16;
  json points = json::array();
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * ((i * 5) % n) / n;
    points.push_back({100 * std::cos(a), 100 * std::sin(a)});
  }
  const json request = {{"schema_version", PROTOCOL_SCHEMA_VERSION},
                        {"job_id", "000000000000000000000000"},
                        {"problem", {{"metric", "EXACT_2D"}, {"points", points}}},
                        {"solver_mode", "refined"},
                        {"runtime", {{"max_seconds", 2}}}};
  const json answer = solve(request, SteadyClock::now(), nullptr);
  std::vector<int> tour = answer["route_indices"].get<std::vector<int>>();
  std::vector<int> sorted = tour;
  std::sort(sorted.begin(), sorted.end());
  bool permutation = static_cast<int>(tour.size()) == n;
  for (int i = 0; permutation && i < n; ++i) permutation = sorted[i] == i;
  const double optimum = 2 * n * 100 * std::sin(std::numbers::pi / n);
  const double length = answer["cost_scaled"].get<double>() / answer["scale"].get<double>();
  return {{"permutation", permutation}, {"optimal_length", permutation && std::abs(length - optimum) < 1e-6 * optimum}};
}

}  // namespace circuva::refined
