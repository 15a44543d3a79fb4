// The point store's four routes over real HTTP, with their error answers.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

class PointRoutes : public ::testing::Test {
 protected:
  TestServer server_;
  // Sends the body as JSON and checks the status, printing path, body and answer on a mismatch. It
  // also checks the X-UI-Version header on every answer. It returns parsed JSON when Content-Type
  // mentions json; otherwise it returns the raw body wrapped as a JSON string, so HTML error pages
  // can still be compared.
  json post(const std::string& path, const json& body, int expected_status) {
    auto res = server_.post_json(path, body);
    EXPECT_TRUE(res);
    // With no response the helper returns null, so a later .at() on it throws and fails that test
    // instead of crashing the run.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << path << " " << body.dump() << " -> " << res->body;
    EXPECT_EQ(res->get_header_value("X-UI-Version"), "20260715d");
    return res->get_header_value("Content-Type").find("json") != std::string::npos ? json::parse(res->body)
                                                                                   : json(res->body);
  }
  // Reads the store straight from the server's context, not over HTTP, so a test can see what a
  // refused request left behind.
  json stored() { return app::points_to_json(server_.ctx().point_store->points()); }
};

// Each test gets a new TestServer, so the store starts empty. Zero coordinates count as present,
// decimal strings are read as numbers and a missing z becomes 0. Every answer lists the whole
// store in the order the points were added.
TEST_F(PointRoutes, AddPointAcceptsZeroNumbersAndDecimalStrings) {
  json a = post("/add_point", {{"x", 0}, {"y", 0}}, 200);
  EXPECT_EQ(a, json({{"status", "success"}, {"points", {{0.0, 0.0, 0.0}}}}));
  json b = post("/add_point", {{"x", "1.5"}, {"y", 2}, {"z", "3"}}, 200);
  EXPECT_EQ(b.at("points"), json({{0.0, 0.0, 0.0}, {1.5, 2.0, 3.0}}));
}

TEST_F(PointRoutes, AddPointRefusals) {
  // A missing y and a null y both give the same 400 with "Invalid data".
  EXPECT_EQ(post("/add_point", {{"x", 1}}, 400), json({{"status", "error"}, {"message", "Invalid data"}}));
  EXPECT_EQ(post("/add_point", {{"x", 1}, {"y", nullptr}}, 400).at("message"), "Invalid data");
  // not declared JSON / malformed JSON: the framework's client errors, as JSON
  auto not_json = server_.post("/add_point", R"({"x":1,"y":2})", "text/plain");
  ASSERT_TRUE(not_json);
  // The body is valid JSON, but because it is declared text/plain the route refuses it with 415.
  EXPECT_EQ(not_json->status, 415);
  EXPECT_EQ(json_body(not_json).at("status"), "error");
  auto malformed = server_.post("/add_point", R"({"x":1,)", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(json_body(malformed).at("status"), "error");
  // a body that is not an object, or a coordinate that is no number: the generic 500
  for (const json& body :
       {json::array({1, 2}), json{{"x", "abc"}, {"y", 1}}, json{{"x", 1}, {"y", 2}, {"z", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    auto res = server_.post_json("/add_point", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // These three reach the generic 500 handler, which answers HTML rather than the JSON error
    // body the other refusals use.
    EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  }
  // None of the refused requests stored a point.
  EXPECT_EQ(stored(), json::array());
}

TEST_F(PointRoutes, BulkAdd) {
  EXPECT_EQ(post("/bulk_add_points", {{"points", json::array()}}, 200),
            json({{"status", "success"}, {"message", "Added 0 points"}}));
  EXPECT_EQ(post("/bulk_add_points", {{"points", {{{"x", 1}, {"y", 2}}, {{"x", "3"}, {"y", 4}, {"z", 5}}}}}, 200)
                .at("message"),
            "Added 2 points");
  EXPECT_EQ(stored(), json({{1.0, 2.0, 0.0}, {3.0, 4.0, 5.0}}));
}

// The first entry is stored and the second is refused. Nothing is rolled back, and the third entry
// is never read.
TEST_F(PointRoutes, BulkAddStopsAtAnEntryWithoutYAndKeepsEarlierOnes) {
  json body = {{"points", {{{"x", 1}, {"y", 1}}, {{"x", 2}}, {{"x", 3}, {"y", 3}}}}};
  EXPECT_EQ(post("/bulk_add_points", body, 400), json({{"status", "error"}, {"message", "Point missing x or y"}}));
  EXPECT_EQ(stored(), json({{1.0, 1.0, 0.0}}));
}

TEST_F(PointRoutes, BulkAddAnswersEveryFailureItself) {
  // Null, false, an empty object, an object without points, and an array all get the same 400 JSON
  // answer.
  for (const json& body : {json(nullptr), json(false), json::object(), json{{"other", 1}}, json::array()}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(post("/bulk_add_points", body, 400), json({{"status", "error"}, {"message", "Invalid data format"}}));
  }
  // A non-array points, a non-object entry or an unreadable coordinate gives 500, but here the
  // answer is JSON with a non-empty message, unlike the HTML 500 of /add_point.
  for (const json& body : {json{{"points", 5}}, json{{"points", {1}}}, json{{"points", {{{"x", "a"}, {"y", 1}}}}}}) {
    SCOPED_TRACE(body.dump());
    json answer = post("/bulk_add_points", body, 500);
    EXPECT_EQ(answer.at("status"), "error");
    EXPECT_FALSE(answer.at("message").get<std::string>().empty());
  }
  // A text/plain body gives 500 here, where /add_point answers 415.
  auto not_json = server_.post("/bulk_add_points", "points", "text/plain");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 500);
  EXPECT_EQ(json_body(not_json).at("status"), "error");
}

TEST_F(PointRoutes, DeleteNearestWithinTolerance) {
  post("/bulk_add_points", {{"points", {{{"x", 0}, {"y", 0}}, {{"x", 4}, {"y", 0}}, {{"x", -4}, {"y", 0}}}}}, 200);
  // exactly 10 away with the default tolerance: not found
  EXPECT_EQ(post("/delete_point", {{"x", 0}, {"y", 10}}, 404), json({{"status", "not_found"}}));
  // (4,0) and (-4,0) equally near (0,3)... but (0,0) is nearer
  json first = post("/delete_point", {{"x", 0}, {"y", 3}}, 200);
  // From (0,3), the point (0,0) is 3 away and each of (±4,0) is 5 away. The answer holds the
  // removed point and what remains.
  EXPECT_EQ(first,
            json({{"status", "deleted"}, {"point", {0.0, 0.0, 0.0}}, {"points", {{4.0, 0.0, 0.0}, {-4.0, 0.0, 0.0}}}}));
  // now equally near: the one stored first goes
  json tie = post("/delete_point", {{"x", 0}, {"y", 3}}, 200);
  EXPECT_EQ(tie.at("point"), json({4.0, 0.0, 0.0}));
  // Distance 0 is not strictly below tolerance 0, so even an exact match is not found. Tolerance
  // 0.5 then removes the point.
  EXPECT_EQ(post("/delete_point", {{"x", -4}, {"y", 0}, {"tolerance", 0}}, 404), json({{"status", "not_found"}}));
  EXPECT_EQ(post("/delete_point", {{"x", -4}, {"y", 0}, {"tolerance", 0.5}}, 200).at("points"), json::array());
  EXPECT_EQ(post("/delete_point", {{"x", 0}, {"y", 0}}, 404), json({{"status", "not_found"}}));  // empty store
}

TEST_F(PointRoutes, DeleteWithNonNumbersIsAFailureOnlyWithPoints) {
  // With an empty store there is nothing to compare against, so a string x is just not_found.
  EXPECT_EQ(post("/delete_point", {{"x", "1"}, {"y", 1}}, 404), json({{"status", "not_found"}}));
  post("/add_point", {{"x", 1}, {"y", 1}}, 200);
  for (const json& body :
       {json{{"x", "1"}, {"y", 1}}, json{{"y", 1}}, json{{"x", 1}, {"y", 1}, {"tolerance", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    auto res = server_.post_json("/delete_point", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  // None of the three failing deletes removed the stored point.
  EXPECT_EQ(stored(), json({{1.0, 1.0, 0.0}}));
  auto not_json = server_.post("/delete_point", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 415);
}

TEST_F(PointRoutes, ClearAll) {
  post("/add_point", {{"x", 1}, {"y", 1}}, 200);
  // The route reads no body, so an empty text/plain body still succeeds.
  auto res = server_.post("/clear_all", "", "text/plain");  // needs no body
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_body(res), json({{"status", "cleared"}}));
  EXPECT_EQ(stored(), json::array());
}

}  // namespace
}  // namespace circuva::test
