// OSRM client against the OSRM stand-in on a loopback port.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/clients/osrm_client.hpp"
#include "tests/support/osrm_standin.hpp"

namespace circuva::app {
namespace {

using test::OsrmStandin;
using json = nlohmann::json;
using Failure = OsrmStandin::Failure;
using Service = OsrmStandin::Service;

GeoPoint node(int i) {
  const auto& n = OsrmStandin::nodes()[i];
  return {n.lat, n.lon};
}

// The points of the table tests: a one-way street among them, so the matrices are asymmetric.
std::vector<GeoPoint> grid_points() { return {node(0), node(4), node(5), node(6), node(2), node(10), node(7)}; }

// Each test gets a fresh OsrmStandin on a loopback port and an empty list of diagnostic lines. The
// fixture only wires the client to both.
class OsrmClientTest : public ::testing::Test {
 protected:
  // Builds a new config on every call, with all other fields at their OsrmConfig defaults. The
  // diagnostic callback captures this, so lines from every call in a test collect in one vector
  // until a test clears it.
  OsrmConfig config() {
    OsrmConfig c;
    c.server_url = standin.base_url();
    c.diagnostic = [this](const std::string& line) { lines.push_back(line); };
    return c;
  }
  // Road table over the seven grid points. The first flag asks for distances and the second for
  // durations, as the request URLs below show: {true, false} sends annotations=distance, and
  // {true, true} sends annotations=distance,duration.
  RoadTableOutcome get_road_table(RoadTableAnnotations annotations) {
    return get_osrm_road_table(config(), grid_points(), annotations);
  }
  // Records a failure unless exactly one line was written, but still returns the first line, or an
  // empty string when there is none. Callers can then keep matching without indexing an empty
  // vector.
  std::string only_line() {
    EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    return lines.empty() ? std::string() : lines.front();
  }

  // Serves the root of its base_url and records each request path with its query, in order.
  OsrmStandin standin;
  // Every diagnostic line the client wrote through config()'s callback, oldest first.
  std::vector<std::string> lines;
};

// ---------- formatting and rounding ----------

TEST(OsrmFormatting, CoordinatesAreLongitudeFirstAndPathsCarryTheirQueries) {
  // The tiny latitude 5e-5 shows that the number keeps its short exponent form in the URL, and
  // 48.0 shows that a whole number keeps its ".0".
  const std::vector<GeoPoint> points = {{48.0, 11.5}, {5e-5, -122.25}};
  EXPECT_EQ(format_osrm_coordinates(points), "11.5,48.0;-122.25,5e-05");
  // The annotation text is appended as given after the longitude-first coordinate list.
  EXPECT_EQ(osrm_table_path(points, "distance"), "/table/v1/driving/11.5,48.0;-122.25,5e-05?annotations=distance");
  // Routes always ask for the full overview, GeoJSON geometry and per-step detail.
  EXPECT_EQ(osrm_route_path(points),
            "/route/v1/driving/11.5,48.0;-122.25,5e-05?overview=full&geometries=geojson&steps=true");
}

TEST(OsrmRounding, ThreeDecimalsRoundTheExactDoubleWithTiesToEven) {
  // Pairs of input and expected result at three decimals. Ties are judged on the exact binary
  // value of the double, not on its printed decimal. For example, 1.0005 is stored a little below
  // the half, so it gives 1.0; 0.0005 is stored a little above, so it gives 0.001.
  const std::vector<std::pair<double, double>> cases = {
      {0.75, 0.75},          {0.0625, 0.062},  // exact tie: down to the even 2
      {0.1875, 0.188},                         // exact tie: up to the even 8
      {1.0625, 1.062},       {1.0005, 1.0},    // just below the half as a double
      {0.0005, 0.001},                         // just above the half as a double
      {1234.5675, 1234.568}, {-0.0625, -0.062}, {2.0, 2.0},
  };
  // Streaming the value makes a failing case name itself.
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(round_half_even(value, 3), expected) << "value " << value;
  }
  // The double nearest to 2.675 lies just below it, so two decimals give 2.67, not the 2.68 a
  // decimal half-up rule would give.
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
}

TEST(OsrmRounding, WholeSecondsRoundTiesToEven) {
  // Only an exact .5 goes to the even neighbour: 11.5 gives 12, 12.5 gives 12, 0.5 gives 0. Values
  // a hair off the half, such as 12.4999 and 12.5001, round normally.
  const std::vector<std::pair<double, long long>> cases = {
      {11.5, 12}, {12.5, 12}, {10.5, 10}, {0.5, 0}, {1.5, 2}, {12.4999, 12}, {12.5001, 13}, {0.0, 0}, {90.0, 90},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(round_half_even_to_integer(value), expected) << "value " << value;
  }
}

// Sets the variable of this process's environment; nullptr removes it.
void set_server_url_variable(const char* value) {
#ifdef _WIN32
  // The Windows runtime removes a variable that is set to an empty value, so nullptr is passed as
  // "".
  _putenv_s("TSP_OSRM_SERVER_URL", value ? value : "");
#else
  // setenv with overwrite 1 replaces any earlier value; unsetenv removes the variable, so the
  // default applies.
  if (value) {
    ::setenv("TSP_OSRM_SERVER_URL", value, 1);
  } else {
    ::unsetenv("TSP_OSRM_SERVER_URL");
  }
#endif
}

// Unset and whitespace-only values both fall back to the default. Otherwise surrounding
// whitespace, including a newline, is trimmed and trailing slashes are dropped.
TEST(OsrmServerUrl, EnvironmentReplacesTheDefaultAfterTrimming) {
  // Starts unset so that a value from the outer environment cannot leak into the first check.
  set_server_url_variable(nullptr);
  EXPECT_EQ(resolve_osrm_server_url(), DEFAULT_OSRM_SERVER_URL);
  set_server_url_variable("   ");
  EXPECT_EQ(resolve_osrm_server_url(), DEFAULT_OSRM_SERVER_URL);
  set_server_url_variable("  http://127.0.0.1:5001/ \n");
  EXPECT_EQ(resolve_osrm_server_url(), "http://127.0.0.1:5001");
  // Leaves the variable unset for the explicit-argument checks and for later tests.
  set_server_url_variable(nullptr);
  // An explicit nullopt behaves like no argument and reads the environment, which is now empty.
  EXPECT_EQ(resolve_osrm_server_url(std::nullopt), DEFAULT_OSRM_SERVER_URL);
  // An explicit URL is used as given, with every trailing slash stripped, so "base//" becomes
  // "base".
  EXPECT_EQ(resolve_osrm_server_url(std::string("https://osrm.example.org/base//")), "https://osrm.example.org/base");
}

// The client speaks https to a plain-HTTP OsrmStandin, so the connection must fail inside the TLS
// handshake and come back as a communication error.
TEST(OsrmServerUrl, DefaultIsHttpsAndTheHttpClientSpeaksTls) {
  // An https base must reach a TLS handshake, not be refused as an address the client cannot use.
  OsrmStandin plain_http;
  std::vector<std::string> lines;
  OsrmConfig c;
  // Loopback address of the plain-HTTP server, under an https scheme.
  c.server_url = "https://127.0.0.1:" + std::to_string(plain_http.port());
  // Short timeouts keep the test quick if the handshake stalls against a server that never answers
  // in TLS.
  c.connect_timeout_seconds = 2;
  c.read_timeout_seconds = 2;
  c.diagnostic = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_FALSE(get_osrm_distance_matrix(c, {node(0), node(1)}));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 returning 0 is a prefix check.
  EXPECT_EQ(lines[0].rfind("Error communicating with OSRM: ", 0), 0u) << lines[0];
  // The line must not be the rejection of an unusable address, which shows the https scheme itself
  // was accepted.
  EXPECT_EQ(lines[0].find("invalid OSRM server address"), std::string::npos) << lines[0];
  EXPECT_EQ(std::string(DEFAULT_OSRM_SERVER_URL).rfind("https://", 0), 0u);
}

// ---------- requests ----------

TEST_F(OsrmClientTest, EachOperationSendsExactlyOneGetWithTheDocumentedUrl) {
  // A closed tour: the first point repeats at the end.
  const std::vector<GeoPoint> pts = {node(0), node(5), node(0)};
  ASSERT_TRUE(get_osrm_distance_matrix(config(), {node(0), node(5)}));
  ASSERT_TRUE(get_osrm_duration_matrix(config(), {node(0), node(5)}));
  ASSERT_TRUE(get_osrm_route_geometry(config(), pts));
  // Coordinates are longitude first. Each operation has its own service and query, and the route
  // keeps the repeated start point.
  const std::vector<std::string> expected = {
      "/table/v1/driving/11.5,48.1;11.506,48.104?annotations=distance",
      "/table/v1/driving/11.5,48.1;11.506,48.104?annotations=duration",
      "/route/v1/driving/11.5,48.1;11.506,48.104;11.5,48.1?overview=full&geometries=geojson&steps=true",
  };
  // Exactly three recorded paths, in call order, so no operation retried or sent a second request.
  EXPECT_EQ(standin.requests(), expected);
  // A successful call writes no diagnostic line.
  EXPECT_TRUE(lines.empty());
}

// The client keeps the base URL's path prefix and appends the service path after it.
TEST_F(OsrmClientTest, BaseAddressWithPathPrefixIsFollowedByTheServicePath) {
  OsrmConfig c = config();
  c.server_url = standin.base_url() + "/osrm";
  // Fails because OsrmStandin only serves the root, but the request is still recorded with its
  // prefix.
  EXPECT_FALSE(get_osrm_distance_matrix(c, {node(0), node(1)}));  // the stand-in serves the root only
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests()[0], "/osrm/table/v1/driving/11.5,48.1;11.506,48.1?annotations=distance");
}

// ---------- matrices ----------

TEST_F(OsrmClientTest, MatricesKeepOneWayAsymmetryConvertMetresAndZeroTheDiagonal) {
  // N4 -> N5 runs along a one-way street; back it detours over the main road.
  const std::vector<GeoPoint> pts = {node(4), node(5), node(2), node(6)};
  // Distances and durations are two separate requests here.
  auto km = get_osrm_distance_matrix(config(), pts);
  auto sec = get_osrm_duration_matrix(config(), pts);
  // On failure, prints whatever diagnostics the client wrote.
  ASSERT_TRUE(km && sec) << testing::PrintToString(lines);
  ASSERT_EQ(km->size(), 4u);
  for (const auto& row : *km) ASSERT_EQ(row.size(), 4u);
  // Distances come back in kilometres. The forward direction along the one-way street is shorter
  // (0.5) than the way back over the main road (1.3), so the matrix is not mirrored.
  EXPECT_DOUBLE_EQ((*km)[0][1], 0.5);
  EXPECT_DOUBLE_EQ((*km)[1][0], 1.3);
  EXPECT_DOUBLE_EQ((*km)[2][3], 0.4);
  EXPECT_DOUBLE_EQ((*km)[3][2], 1.4);
  EXPECT_DOUBLE_EQ((*sec)[0][1], 50.0);
  EXPECT_DOUBLE_EQ((*sec)[1][0], 105.0);
  EXPECT_DOUBLE_EQ((*sec)[3][2], 140.0);
  // The diagonal is exactly zero in both matrices.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*km)[i][i], 0.0);
    EXPECT_EQ((*sec)[i][i], 0.0);
  }
}

TEST_F(OsrmClientTest, ServerDiagonalIsOverwrittenAndOtherEntriesKept) {
  // One canned body holds both keys, so it serves the distance call and the duration call alike.
  // Its diagonal is deliberately non-zero.
  standin.set_canned_answer(Service::TABLE, 200,
                            R"({"code":"Ok","distances":[[3.5,1234],[2000.5,7]],
                                "durations":[[3.5,12.25],[30,7]]})");
  auto km = get_osrm_distance_matrix(config(), {node(0), node(1)});
  auto sec = get_osrm_duration_matrix(config(), {node(0), node(1)});
  ASSERT_TRUE(km && sec);
  // Off-diagonal metres are divided by 1000 with no rounding: 1234 becomes 1.234 and 2000.5
  // becomes 2.0005. Durations stay in seconds as sent, such as 12.25. The diagonal values 3.5 and
  // 7 are replaced by 0.
  EXPECT_EQ(*km, (RoadMatrix{{0.0, 1.234}, {2.0005, 0.0}}));
  EXPECT_EQ(*sec, (RoadMatrix{{0.0, 12.25}, {30.0, 0.0}}));
}

TEST_F(OsrmClientTest, FewerThanTwoPointsSendNothing) {
  struct Case {
    std::vector<GeoPoint> points;
  };
  // Both an empty list and a single point must be refused.
  for (const auto& pts : {std::vector<GeoPoint>{}, std::vector<GeoPoint>{node(0)}}) {
    // Cleared per case so that each iteration sees only its own three lines.
    lines.clear();
    EXPECT_FALSE(get_osrm_distance_matrix(config(), pts));
    EXPECT_FALSE(get_osrm_duration_matrix(config(), pts));
    EXPECT_FALSE(get_osrm_route_geometry(config(), pts));
    // Each operation words the refusal in its own way.
    const std::vector<std::string> expected = {
        "Error: At least 2 points are required for the OSRM matrix.",
        "Error: At least 2 points are required for the OSRM duration matrix.",
        "Error: At least 2 points are required for the OSRM route.",
    };
    EXPECT_EQ(lines, expected);
  }
  // The check happens before any request, so the server never sees one.
  EXPECT_EQ(standin.request_count(), 0u);
}

// ---------- failure table ----------

struct FailureCase {
  // Shown through SCOPED_TRACE so that a failing row names itself.
  const char* name;
  Failure failure;
  std::string distance_line;  // exact, or a prefix when ending in "..."
  // Same pattern rules as distance_line.
  std::string duration_line;
  std::string route_line;
};

// Exact, or with "..." standing for any text between what comes before and after it.
bool matches(const std::string& line, const std::string& pattern) {
  // Only the first "..." acts as a wildcard; any later one must appear literally in the line.
  const auto dots = pattern.find("...");
  // A pattern without dots must equal the line exactly.
  if (dots == std::string::npos) return line == pattern;
  const std::string before = pattern.substr(0, dots), after = pattern.substr(dots + 3);
  // The length check stops the prefix and suffix from overlapping. For example, "ab...ba" does not
  // match "aba": its 3 characters are fewer than the 4 of "ab" plus "ba", even though the line
  // starts with "ab" and ends with "ba".
  return line.size() >= before.size() + after.size() && line.rfind(before, 0) == 0 &&
         line.compare(line.size() - after.size(), after.size(), after) == 0;
}

TEST_F(OsrmClientTest, EveryServerFailureGivesNothingAndItsOwnLine) {
  // Route lines differ from table lines. With code not Ok, each operation passes on its own
  // message; with a missing key, each reports "Unknown error".
  const std::vector<FailureCase> cases = {
      {"error status", Failure::ERROR_STATUS, "Error communicating with OSRM: 400 Client Error...",
       "Error communicating with OSRM (duration): 400 Client Error...",
       "Error communicating with OSRM (route): 400 Client Error..."},
      {"code not Ok", Failure::CODE_NOT_OK, "Error in OSRM response: No table found",
       "Error in OSRM response (duration): No table found",
       "Error in OSRM route response: Impossible route between points"},
      {"missing key", Failure::MISSING_KEY, "Error in OSRM response: Unknown error",
       "Error in OSRM response (duration): Unknown error", "Error in OSRM route response: Unknown error"},
      {"not JSON", Failure::NOT_JSON, "Error communicating with OSRM: answer is not valid JSON...",
       "Error communicating with OSRM (duration): answer is not valid JSON...",
       "Error communicating with OSRM (route): answer is not valid JSON..."},
  };
  // A closed three-point tour for the route call.
  const std::vector<GeoPoint> pts = {node(0), node(1), node(0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the failure mode of this case before all three calls.
    standin.fail(c.failure);
    // Cleared so that each case counts only its own lines.
    lines.clear();
    EXPECT_FALSE(get_osrm_distance_matrix(config(), {node(0), node(1)}));
    EXPECT_FALSE(get_osrm_duration_matrix(config(), {node(0), node(1)}));
    EXPECT_FALSE(get_osrm_route_geometry(config(), pts));
    // ASSERT rather than EXPECT, so the indexing below never runs past the end.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_PRED2(matches, lines[0], c.distance_line);
    EXPECT_PRED2(matches, lines[1], c.duration_line);
    EXPECT_PRED2(matches, lines[2], c.route_line);
  }
}

TEST_F(OsrmClientTest, ErrorStatusHidesTheAnswersMessage) {
  standin.fail(Failure::ERROR_STATUS);
  // The status line's reason phrase is derived from the code, so 503 must read "Server Error:
  // Service Unavailable".
  standin.set_error_status(503);
  EXPECT_FALSE(get_osrm_distance_matrix(config(), {node(0), node(1)}));
  const std::string line = only_line();
  EXPECT_PRED2(matches, line, "Error communicating with OSRM: 503 Server Error: Service Unavailable...");
  // The message in the answer's body must not reach the diagnostic line. The road-table detail
  // below does carry it.
  EXPECT_EQ(line.find("Query string malformed"), std::string::npos);
}

TEST_F(OsrmClientTest, NullEntryFailsTheWholeMatrix) {
  // One null entry is enough to refuse the whole matrix, and the line names the first bad position
  // as [0][1].
  standin.fail(Failure::NULL_ENTRY);
  EXPECT_FALSE(get_osrm_distance_matrix(config(), {node(0), node(1), node(2)}));
  EXPECT_FALSE(get_osrm_duration_matrix(config(), {node(0), node(1), node(2)}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_PRED2(matches, lines[0], "Unexpected error processing OSRM response: entry [0][1] is not a number...");
  EXPECT_PRED2(matches, lines[1],
               "Unexpected error processing OSRM duration response: entry [0][1] is not a number...");
}

TEST_F(OsrmClientTest, UnreachablePointGivesNoMatrixAndNoRoute) {
  // The island has no street: OSRM sends null entries and refuses the route with an error status.
  const std::vector<GeoPoint> pts = {node(0), node(OsrmStandin::ISLAND_NODE)};
  EXPECT_FALSE(get_osrm_distance_matrix(config(), pts));
  EXPECT_FALSE(get_osrm_route_geometry(config(), {node(0), node(OsrmStandin::ISLAND_NODE), node(0)}));
  ASSERT_EQ(lines.size(), 2u);
  // The prefix pins the kind of failure, and an empty text after "..." accepts any reason.
  EXPECT_PRED2(matches, lines[0], "Unexpected error processing OSRM response: ...");
  EXPECT_PRED2(matches, lines[1], "Error communicating with OSRM (route): 400 Client Error...");
}

TEST_F(OsrmClientTest, MatrixOfTheWrongShapeIsRefused) {
  // Distances have too few rows, and durations have a short second row. Each shape error names its
  // counts.
  standin.set_canned_answer(Service::TABLE, 200, R"({"code":"Ok","distances":[[0,1]],"durations":[[0,1],[1]]})");
  EXPECT_FALSE(get_osrm_distance_matrix(config(), {node(0), node(1)}));
  EXPECT_FALSE(get_osrm_duration_matrix(config(), {node(0), node(1)}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Unexpected error processing OSRM response: matrix has 1 rows for 2 points");
  EXPECT_EQ(lines[1], "Unexpected error processing OSRM duration response: row 1 has 1 entries for 2 points");
}

TEST_F(OsrmClientTest, AnswerThatIsNotAnObjectIsAnUnexpectedFailure) {
  // An array at the top level answers every service, table and route alike.
  standin.set_canned_answer(Service::ANY, 200, "[1, 2]");
  EXPECT_FALSE(get_osrm_duration_matrix(config(), {node(0), node(1)}));
  EXPECT_FALSE(get_osrm_route_geometry(config(), {node(0), node(1), node(0)}));
  // Only the first two lines are pinned. An unexpected route failure may be followed by more
  // lines, as the trace test below shows.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Unexpected error processing OSRM duration response: answer is a JSON array, not an object");
  EXPECT_EQ(lines[1], "Unexpected error processing OSRM route response: answer is a JSON array, not an object");
}

TEST_F(OsrmClientTest, SlowAnswerAndMissingServerAreCommunicationFailures) {
  standin.fail(Failure::SLOW);
  // The server waits 5 s, far beyond the 0.3 s read timeout set next.
  standin.set_delay_seconds(5.0);
  OsrmConfig c = config();
  c.read_timeout_seconds = 0.3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_osrm_distance_matrix(c, {node(0), node(1)}));
  // Finishing well under the 5 s delay shows that the read timeout ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_PRED2(matches, only_line(), "Error communicating with OSRM: no answer from the server...");

  lines.clear();
  // Nothing listens on loopback port 1, so the connection itself is refused.
  c.server_url = "http://127.0.0.1:1";
  EXPECT_FALSE(get_osrm_route_geometry(c, {node(0), node(1), node(0)}));
  EXPECT_PRED2(matches, only_line(), "Error communicating with OSRM (route): could not connect...");
}

TEST_F(OsrmClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // Request threads call the client at the same time; nothing is shared between calls.
  std::vector<std::optional<RoadMatrix>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is copied into each thread, and everything else is captured by reference.
    threads.emplace_back([&, t] {
      OsrmConfig c;
      c.server_url = standin.base_url();
      // Diagnostics are discarded so that the threads never push into the shared lines vector.
      c.diagnostic = [](const std::string&) {};
      // The destination alternates between N5 and N6 with t % 2.
      const std::vector<GeoPoint> pts = {node(4), node(static_cast<int>(5 + t % 2))};
      // Threads 0 and 3 ask for durations; the others ask for distances.
      results[t] = t % 3 == 0 ? get_osrm_duration_matrix(c, pts) : get_osrm_distance_matrix(c, pts);
    });
  }
  // All threads are joined before any result is read.
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    ASSERT_TRUE(results[t]) << t;
    const double forward = (*results[t])[0][1];
    // Expected values come from OsrmStandin's own tables: durations in seconds, distances in
    // metres divided by 1000.
    const double expected = t % 3 == 0 ? *OsrmStandin::duration_s(4, static_cast<int>(5 + t % 2))
                                       : *OsrmStandin::distance_m(4, static_cast<int>(5 + t % 2)) / 1000.0;
    EXPECT_DOUBLE_EQ(forward, expected) << t;
  }
  // Exactly one request per call, with none lost or merged under concurrency.
  EXPECT_EQ(standin.request_count(), results.size());
}

TEST(OsrmConfigDefaults, SixtySecondsToConnectAndForEachWait) {
  const OsrmConfig c;
  EXPECT_EQ(c.connect_timeout_seconds, 60.0);
  EXPECT_EQ(c.read_timeout_seconds, 60.0);
}

// Without a diagnostic callback, each line goes to standard output followed by a newline.
TEST_F(OsrmClientTest, DiagnosticsGoToStandardOutputByDefault) {
  OsrmConfig c;
  c.server_url = standin.base_url();
  // This gtest internal hook captures stdout until GetCapturedStdout is called.
  testing::internal::CaptureStdout();
  // A single point fails before any request, so the only output is the refusal.
  EXPECT_FALSE(get_osrm_duration_matrix(c, {node(0)}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: At least 2 points are required for the OSRM duration matrix.\n");
}

// ---------- geometry ----------

TEST_F(OsrmClientTest, ClosedTourGivesOneLabelledFeaturePerLeg) {
  // N0 -> N1 -> N5 -> back to N0 (via N1, since Bahnhofstrasse is one way).
  auto geometry = get_osrm_route_geometry(config(), {node(0), node(1), node(5), node(0)});
  // On failure, prints the client's diagnostics.
  ASSERT_TRUE(geometry) << testing::PrintToString(lines);
  const json g = *geometry;
  EXPECT_EQ(g["type"], "FeatureCollection");
  // The total is the sum of the legs: 0.5 + 0.4 + 0.9 = 1.8 km.
  EXPECT_EQ(g["properties"], json({{"total_distance_km", 1.8}}));
  ASSERT_EQ(g["features"].size(), 3u);
  // Stops are labelled "Point k" in tour order. The leg that returns to the first point ends at
  // "Start Point 1". The last field lists road names in order without repeats.
  const std::vector<std::tuple<std::string, std::string, double, int, json>> legs = {
      {"Point 1", "Point 2", 0.5, 50, json{"Lindenstrasse"}},
      {"Point 2", "Point 3", 0.4, 40, json{"Birkenweg"}},
      {"Point 3", "Start Point 1", 0.9, 90, json{"Birkenweg", "Lindenstrasse"}},
  };
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const json& f = g["features"][i];
    const auto& [from, to, km, sec, names] = legs[i];
    EXPECT_EQ(f["type"], "Feature");
    EXPECT_EQ(f["properties"]["start_point"], from);
    EXPECT_EQ(f["properties"]["end_point"], to);
    EXPECT_EQ(f["properties"]["distance_km"], km);
    // Durations must be JSON integers, not whole-valued doubles.
    EXPECT_TRUE(f["properties"]["duration_sec"].is_number_integer());
    EXPECT_EQ(f["properties"]["duration_sec"], sec);
    EXPECT_EQ(f["properties"]["road_names"], names);
    EXPECT_EQ(f["geometry"]["type"], "LineString");
  }
  // Leg 3 runs N5 -> N1 -> N0; steps meet at N1 once; the arrival step repeats N0 as OSRM does.
  const json n5 = {11.506, 48.104}, n1 = {11.506, 48.1}, n0 = {11.5, 48.1};
  // At a junction, the shared coordinate between steps is kept once, while the repeated final
  // coordinate of the arrival step stays.
  EXPECT_EQ(g["features"][2]["geometry"]["coordinates"], json({n5, n1, n0, n0}));
}

TEST_F(OsrmClientTest, TwoEntryListGivesOneLegBackToTheStart) {
  // Two entries give a single leg whose end is labelled as the start.
  auto geometry = get_osrm_route_geometry(config(), {node(0), node(1)});
  ASSERT_TRUE(geometry);
  ASSERT_EQ((*geometry)["features"].size(), 1u);
  EXPECT_EQ((*geometry)["features"][0]["properties"]["start_point"], "Point 1");
  EXPECT_EQ((*geometry)["features"][0]["properties"]["end_point"], "Start Point 1");
}

TEST_F(OsrmClientTest, StepsJoinNamesDeduplicateAndRoundingIsHalfEven) {
  // Leg 1: steps meet at [1,1] (kept once), then a step that does not meet (kept whole);
  //        the same road twice plus an unnamed step; 10.5 s + 1.0 s = 11.5 s -> 12.
  // Leg 2: no steps: no feature, but its 250 m count in the total.
  // Leg 3: 750 m, 12.5 s -> 12; last leg of four entries ends at the start.
  standin.set_canned_answer(Service::ROUTE, 200, R"({"code":"Ok","routes":[{"distance":1.0,"legs":[
    {"distance":1062.5,"steps":[
      {"name":"Ring","duration":10.5,"geometry":{"coordinates":[[0,0],[1,1]]}},
      {"name":"","duration":1.0,"geometry":{"coordinates":[[1,1],[2,2]]}},
      {"name":"Ring","geometry":{"coordinates":[[5,5],[6,6]]}}]},
    {"distance":250},
    {"distance":750,"steps":[{"name":"Gasse","duration":12.5,"geometry":{"coordinates":[[6,6],[0,0]]}}]}
  ]}]})");
  // Four entries give three legs, and the last one returns to the start.
  auto geometry = get_osrm_route_geometry(config(), {node(0), node(1), node(2), node(0)});
  ASSERT_TRUE(geometry) << testing::PrintToString(lines);
  const json g = *geometry;
  // Only two features, because leg 2 has no steps.
  ASSERT_EQ(g["features"].size(), 2u);
  const json& a = g["features"][0]["properties"];
  // 1062.5 m is 1.0625 km, an exact tie that goes to the even 1.062.
  EXPECT_EQ(a["distance_km"], 1.062);
  EXPECT_EQ(a["duration_sec"], 12);
  // The second "Ring" and the unnamed step both add no name.
  EXPECT_EQ(a["road_names"], json({"Ring"}));
  // [1,1] joins the first two steps and appears once; [5,5] does not meet [2,2], so the third
  // step's points are appended whole.
  EXPECT_EQ(g["features"][0]["geometry"]["coordinates"], json::parse("[[0,0],[1,1],[2,2],[5,5],[6,6]]"));
  const json& b = g["features"][1]["properties"];
  // Labels follow the legs, not the features, so the second feature still starts at "Point 3".
  EXPECT_EQ(b["start_point"], "Point 3");
  EXPECT_EQ(b["end_point"], "Start Point 1");
  EXPECT_EQ(b["distance_km"], 0.75);
  EXPECT_EQ(b["duration_sec"], 12);
  EXPECT_EQ(g["properties"]["total_distance_km"], 2.062);  // 1.0625 + 0.25 + 0.75 = 2.0625, tie to even
}

TEST_F(OsrmClientTest, RouteWithoutLegsUsesItsWholeGeometryUnrounded) {
  // With no legs, the route's whole geometry object becomes a single feature, extra keys included.
  standin.set_canned_answer(Service::ROUTE, 200, R"({"code":"Ok","routes":[{"distance":1234.5678,
    "geometry":{"type":"LineString","coordinates":[[11.5,48.1],[11.506,48.1]],"extra":true}}]})");
  auto geometry = get_osrm_route_geometry(config(), {node(0), node(1), node(0)});
  ASSERT_TRUE(geometry);
  const json g = *geometry;
  ASSERT_EQ(g["features"].size(), 1u);
  EXPECT_EQ(g["features"][0]["properties"],
            json({{"start_point", "Route Start"}, {"end_point", "Route End"}, {"distance_km", 1.2345678}}));
  EXPECT_EQ(g["features"][0]["geometry"]["extra"], true);
  // The total alone is rounded: 1.2345678 becomes 1.235.
  EXPECT_EQ(g["properties"]["total_distance_km"], 1.235);
}

TEST_F(OsrmClientTest, GeometryFailuresWriteTheirOwnLines) {
  // An empty route list counts as a response error. Empty legs, or null legs with an empty
  // geometry, count as no usable route. Legs whose steps yield no coordinates count as no
  // segments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":"Ok","routes":[]})", "Error in OSRM route response: Unknown error"},
      {R"({"code":"Ok","routes":[{"distance":5,"legs":[]}]})",
       "Error: OSRM response does not contain 'legs' or valid 'geometry'."},
      {R"({"code":"Ok","routes":[{"legs":null,"geometry":{}}]})",
       "Error: OSRM response does not contain 'legs' or valid 'geometry'."},
      {R"({"code":"Ok","routes":[{"legs":[{"distance":5,"steps":[]},{"steps":[{"name":"A"}]}]}]})",
       "Error: Could not extract any route segments from OSRM."},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    standin.set_canned_answer(Service::ROUTE, 200, body);
    lines.clear();
    // Each body is checked for the single line it must write and for an empty result.
    EXPECT_FALSE(get_osrm_route_geometry(config(), {node(0), node(1), node(0)}));
    EXPECT_EQ(only_line(), expected);
  }
}

TEST_F(OsrmClientTest, UnexpectedGeometryFailureIsFollowedByATrace) {
  // The second step's duration is a string, which is neither a number nor absent.
  standin.set_canned_answer(Service::ROUTE, 200, R"({"code":"Ok","routes":[{"legs":[
    {"distance":5,"steps":[{"name":"A","geometry":{"coordinates":[[0,0],[1,1]]}},{"duration":"slow"}]}]}]})");
  EXPECT_FALSE(get_osrm_route_geometry(config(), {node(0), node(1), node(0)}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Unexpected error processing OSRM route response: step 'duration' is not a number: \"slow\"");
  // The second line spans several lines of text.
  EXPECT_NE(lines[1].find("\n"), std::string::npos);
  // The trace names the JSON path of the offending step.
  EXPECT_NE(lines[1].find("routes[0].legs[0].steps[1]"), std::string::npos) << lines[1];
}

// ---------- tables too big for the server, in blocks ----------

// Sources and destinations of a table request, as the stand-in reads them.
std::pair<std::size_t, std::size_t> table_size(const std::string& request) {
  // The path before '?' holds the service prefix and the coordinate list. The prefix contains no
  // ';', so it does not change the count.
  const std::string coordinates = request.substr(0, request.find('?'));
  const auto count = [](const std::string& list) {
    // An empty list counts 0; otherwise the count is the number of semicolons plus one.
    return list.empty() ? 0 : static_cast<std::size_t>(std::count(list.begin(), list.end(), ';')) + 1;
  };
  const std::size_t all = count(coordinates);
  // Searches for "&key=", so it only finds parameters after the first; annotations always comes
  // first in these paths.
  auto param = [&](const std::string& key) -> std::optional<std::string> {
    const auto at = request.find("&" + key + "=");
    if (at == std::string::npos) return std::nullopt;
    // Skips the '&' and the '=' around the key.
    const auto begin = at + key.size() + 2;
    // For the last parameter, find returns npos, and substr then takes the rest of the path.
    return request.substr(begin, request.find('&', begin) - begin);
  };
  const auto sources = param("sources"), destinations = param("destinations");
  // A missing sources or destinations parameter means every coordinate plays that role.
  return {sources ? count(*sources) : all, destinations ? count(*destinations) : all};
}

TEST_F(OsrmClientTest, TableTooBigForTheServerIsAssembledFromBlocksEqualToTheWholeTable) {
  // The whole table is fetched with no server limit, as the reference for every block layout.
  const auto whole = get_road_table({true, true});
  ASSERT_TRUE(whole.table);
  struct Case {
    std::size_t server_limit;
    std::size_t block;
    std::size_t block_requests;
  };
  // Seven points: a last block of one point for both has only its zero and is not asked.
  for (const Case& c : {Case{2, 2, 15}, Case{3, 3, 8}, Case{6, 4, 4}, Case{6, 6, 3}}) {
    SCOPED_TRACE("server limit " + std::to_string(c.server_limit) + ", block " + std::to_string(c.block));
    standin.set_max_table_size(c.server_limit);
    // Only this layout's requests are counted.
    standin.clear_requests();
    OsrmConfig limited = config();
    limited.max_table = c.block;
    const RoadTableOutcome blocks = get_osrm_road_table(limited, grid_points(), {true, true});
    ASSERT_TRUE(blocks.table) << blocks.detail;
    EXPECT_EQ(blocks.table->distances_km, whole.table->distances_km);
    EXPECT_EQ(blocks.table->durations_sec, whole.table->durations_sec);
    EXPECT_EQ(blocks.table->snap_distances_m, whole.table->snap_distances_m);
    // The whole table first, refused; then each block, within the limit, with only its own points.
    const auto requests = standin.requests();
    // One refused whole-table request, then the blocks.
    ASSERT_EQ(requests.size(), 1 + c.block_requests);
    EXPECT_EQ(table_size(requests[0]), std::make_pair(grid_points().size(), grid_points().size()));
    for (std::size_t k = 1; k < requests.size(); ++k) {
      const auto [sources, destinations] = table_size(requests[k]);
      EXPECT_LE(sources, c.block) << requests[k];
      EXPECT_LE(destinations, c.block) << requests[k];
      const std::string coordinates = requests[k].substr(0, requests[k].find('?'));
      // A block sends no coordinates beyond its own sources and destinations. When the two groups
      // coincide, the points can be shared.
      EXPECT_LE(static_cast<std::size_t>(std::count(coordinates.begin(), coordinates.end(), ';')) + 1,
                sources + destinations)
          << requests[k];
    }
  }
  // When the blocks succeed, the refused whole-table attempt leaves no diagnostic line.
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(OsrmClientTest, BlocksStillTooBigForTheServerSayWhatToSet) {
  // The server takes 2, but blocks of 3 are configured, so even the first block is refused.
  standin.set_max_table_size(2);
  OsrmConfig limited = config();
  limited.max_table = 3;
  const RoadTableOutcome outcome = get_osrm_road_table(limited, grid_points(), {true, false});
  EXPECT_FALSE(outcome.table);
  // The detail names the refused size and the current TSP_OSRM_MAX_TABLE value.
  EXPECT_EQ(outcome.fault, RoadTableFault::TOO_BIG);
  EXPECT_EQ(outcome.detail, "The OSRM server at " + standin.base_url() +
                                " refused a table of 3 x 3 points as too big (Too many table coordinates). Set "
                                "TSP_OSRM_MAX_TABLE to its table limit or below (now 3).");
  // The client stops after the first refused block.
  EXPECT_EQ(standin.request_count(), 2u);  // the whole table, then the first block
  EXPECT_PRED2(matches, only_line(), "Error communicating with OSRM: 400 Client Error: Bad Request...");
}

TEST_F(OsrmClientTest, BothMatricesComeFromOneRequest) {
  const auto both = get_road_table({true, true});
  // A single request carries both annotations.
  ASSERT_EQ(standin.requests(), std::vector<std::string>{"/table/v1/driving/" + format_osrm_coordinates(grid_points()) +
                                                         "?annotations=distance,duration"});
  // The merged table equals the separately fetched matrices. Those two calls add further requests
  // after the check above.
  EXPECT_EQ(both.table->distances_km, get_osrm_distance_matrix(config(), grid_points()));
  EXPECT_EQ(both.table->durations_sec, get_osrm_duration_matrix(config(), grid_points()));
}

TEST_F(OsrmClientTest, SnapDistancesComeFromTheAnswersWaypoints) {
  // 0.01 degrees of latitude south of N0 (about 1.1 km), and N5 itself.
  const RoadTableOutcome outcome = get_osrm_road_table(config(), {{48.09, 11.5}, node(5)}, {true, false});
  ASSERT_TRUE(outcome.table);
  ASSERT_EQ(outcome.table->snap_distances_m.size(), 2u);
  // value_or(-1) makes a missing snap distance fail the comparison; the tolerance is 2 m.
  EXPECT_NEAR(outcome.table->snap_distances_m[0].value_or(-1), 1112.0, 2.0);
  // A point that lies on a road snaps with zero distance.
  EXPECT_EQ(outcome.table->snap_distances_m[1], 0.0);
}

// What a person is told for each way a table can fail.
TEST_F(OsrmClientTest, EveryTableFailureSaysWhatToDo) {
  const std::string server = "The OSRM server at " + standin.base_url();
  struct Case {
    const char* name;
    // Changes the server or the config before the call.
    std::function<void(OsrmStandin&, OsrmConfig&)> arrange;
    std::vector<GeoPoint> points;
    RoadTableFault fault;
    std::string detail;  // as for matches()
  };
  // Points are numbered from 1 among the unique points. The island is point 3. A null at entry
  // [0][1] reads as "from 1 to 2". For an unreachable server, "..." covers the HTTP library's own
  // message. The error-status detail keeps the answer's body text, which diagnostic lines hide.
  const std::vector<Case> cases = {
      {"island",
       [](OsrmStandin&, OsrmConfig&) {},
       {node(0), node(1), node(OsrmStandin::ISLAND_NODE), node(5)},
       RoadTableFault::NO_ROUTE,
       "No road connects some of the points (numbered from 1 in the order of the unique points). Point 3 has no "
       "road to or from any other point. Move these points onto roads that join the others."},
      {"one null entry", [](OsrmStandin& s, OsrmConfig&) { s.fail(Failure::NULL_ENTRY, Service::TABLE); },
       grid_points(), RoadTableFault::NO_ROUTE,
       "No road connects some of the points (numbered from 1 in the order of the unique points). No road leads "
       "from 1 to 2. Move these points onto roads that join the others."},
      {"no server", [](OsrmStandin&, OsrmConfig& c) { c.server_url = "http://127.0.0.1:1"; }, grid_points(),
       RoadTableFault::UNREACHABLE,
       "The OSRM server at http://127.0.0.1:1 could not be reached (could not connect to the server ... for url: "
       "http://127.0.0.1:1/table/v1/driving/" +
           format_osrm_coordinates(grid_points()) +
           "?annotations=distance). Start it, or set TSP_OSRM_SERVER_URL to a server that runs."},
      {"error status", [](OsrmStandin& s, OsrmConfig&) { s.fail(Failure::ERROR_STATUS, Service::TABLE); },
       grid_points(), RoadTableFault::BAD_ANSWER,
       server + " did not answer the table request with a table (400 Client Error: Bad Request for url: " +
           standin.base_url() + "/table/v1/driving/" + format_osrm_coordinates(grid_points()) +
           "?annotations=distance: Query string malformed close to position 0)."},
      {"code not Ok", [](OsrmStandin& s, OsrmConfig&) { s.fail(Failure::CODE_NOT_OK, Service::TABLE); }, grid_points(),
       RoadTableFault::BAD_ANSWER, server + " gave no table: No table found"},
      {"wrong shape",
       [](OsrmStandin& s, OsrmConfig&) {
         // Only distances, with one row for two points.
         s.set_canned_answer(Service::TABLE, 200, R"({"code":"Ok","distances":[[0,1]]})");
       },
       {node(0), node(1)},
       RoadTableFault::BAD_ANSWER,
       server + " sent a table that cannot be read: matrix has 1 rows for 2 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure modes and answers of the previous case.
    standin.reset();
    OsrmConfig cfg = config();
    c.arrange(standin, cfg);
    // Distances only, so every URL in the details ends in annotations=distance.
    const RoadTableOutcome outcome = get_osrm_road_table(cfg, c.points, {true, false});
    EXPECT_FALSE(outcome.table);
    EXPECT_EQ(outcome.fault, c.fault);
    EXPECT_PRED2(matches, outcome.detail, c.detail);
  }
}

// ---------- spacing of requests to the public server ----------

// Time moves only when someone sleeps; every start is recorded.
class StepClock final : public SpacingClock {
 public:
  // Reads the current time under the same lock used for advancing it.
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Jumps straight to the target time without waiting, and never moves backwards. Spacing
  // therefore shows up as exact multiples.
  void sleep_until(TimePoint when) override {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::max(now_, when);
  }

 private:
  std::mutex mutex_;
  // Starts at the default TimePoint; only differences between starts matter.
  TimePoint now_{};
};

TEST_F(OsrmClientTest, RequestsToThePublicServerStartASecondApartAndOthersAreNotSpaced) {
  // The public host is recognised regardless of letter case, port or path.
  EXPECT_TRUE(is_public_osrm(DEFAULT_OSRM_SERVER_URL));
  EXPECT_TRUE(is_public_osrm("http://Router.Project-OSRM.org:443/base/"));
  EXPECT_FALSE(is_public_osrm(standin.base_url()));
  // A longer host name that merely begins with the public host is not public.
  EXPECT_FALSE(is_public_osrm("https://router.project-osrm.org.example.com"));
  // The default URL gets the one shared public spacer, and the check compares the pointers
  // themselves.
  EXPECT_EQ(osrm_spacer_for(resolve_osrm_server_url(std::nullopt)), public_osrm_spacer());
  // Any other server gets no spacer and is not spaced.
  EXPECT_EQ(osrm_spacer_for(standin.base_url()), nullptr);

  // The stand-in behind a transport that notes when each request starts on the clock.
  auto clock = std::make_shared<StepClock>();
  std::vector<SpacingClock::TimePoint> starts;
  OsrmConfig spaced = config();
  spaced.max_table = 3;
  // A private spacer on the step clock, so the real shared spacer and real time are left
  // untouched.
  spaced.spacer = std::make_shared<RequestSpacer>(PUBLIC_OSRM_SPACING, clock);
  // Replaces the client's HTTP call and records the clock at the start of each request.
  spaced.transport = [&](const std::string& path) {
    starts.push_back(clock->now());
    auto res = httplib::Client(standin.base_url()).Get(path);
    // A failed request maps to a default OsrmReply.
    return res ? OsrmReply{res->status, res->body} : OsrmReply{};
  };
  standin.set_max_table_size(3);
  ASSERT_TRUE(get_osrm_road_table(spaced, grid_points(), {true, false}).table);
  ASSERT_TRUE(get_osrm_route_geometry(spaced, {node(0), node(5), node(0)}));
  // One refused whole table, 8 blocks of 3 (groups 3, 3, 1 give 9 pairs, less the 1×1), and one
  // route make 10 starts.
  ASSERT_EQ(starts.size(), 1 + 8 + 1u);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // The k-th start falls exactly k spacings after the first. Spacing carries across both
    // operations, because they share the spacer.
    EXPECT_EQ(starts[k] - starts[0], k * PUBLIC_OSRM_SPACING) << "request " << k;
  }
}

TEST(OsrmPoints, JsonPointsNeedNumericLatAndLon) {
  // Extra keys are ignored, and an integer lon of 2 reads as 2.0.
  auto ok = geo_points_from_json(json::parse(R"([{"lat":48.1,"lon":11.5,"name":"x"},{"lat":1,"lon":2}])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].lat, 48.1);
  EXPECT_EQ((*ok)[1].lon, 2.0);
  // Rejected: a missing lon, a [lat, lon] array instead of an object, and a single object instead
  // of a list.
  EXPECT_FALSE(geo_points_from_json(json::parse(R"([{"lat":48.1}])")));
  EXPECT_FALSE(geo_points_from_json(json::parse(R"([[48.1, 11.5]])")));
  EXPECT_FALSE(geo_points_from_json(json::parse(R"({"lat":1,"lon":2})")));
}

}  // namespace
}  // namespace circuva::app
