// The server shell over real HTTP: headers, page routes, static files, error answers
// and the cross-site refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

// Checks the four headers the server puts on the answers these tests treat as rule-covered: three
// ways of saying "do not cache", plus the UI version that the page also embeds. ASSERT_TRUE inside
// a void helper only returns from the helper, so a failed request still lets the calling test go
// on.
void expect_rule_headers(const httplib::Result& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(res->get_header_value("Expires"), "0");
  EXPECT_EQ(res->get_header_value("X-UI-Version"), "20260715d");
}

// One server serves the whole suite. SetUpTestSuite builds it before the first TEST_F, and
// TearDownTestSuite deletes it after the last. The tests therefore share its state (the cross-site
// test clears all points, for instance), and none may rely on a fresh server.
class ServerShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServer::Options options;
    // before_start registers an extra route on the httplib server before it starts. This route
    // writes a body and then throws, so the 500 test can check that neither the partial body nor
    // the exception text reaches the client.
    options.before_start = [](app::AppContext&, httplib::Server& server) {
      server.Get("/test/throw", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("half written", "text/plain");
        throw std::runtime_error("boom");
      });
    };
    server_ = new TestServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* ServerShell::server_ = nullptr;

TEST_F(ServerShell, PageIsRenderedWithTheUiVersionAndRuleHeaders) {
  auto res = server_->get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(res->body.find("20260715d"), std::string::npos);
  // No "{{" may remain, so every template placeholder was filled in.
  EXPECT_EQ(res->body.find("{{"), std::string::npos);
  expect_rule_headers(res);
}

TEST_F(ServerShell, DebugUiDescribesTheResourceDirectory) {
  auto res = server_->get("/__debug/ui");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  expect_rule_headers(res);
  json body = json_body(res);
  EXPECT_EQ(body.at("ui_version"), "20260715d");
  // The debug route reports the source tree as the app root, with the templates and static folders
  // directly below it.
  EXPECT_EQ(body.at("app_root"), source_root().string());
  EXPECT_EQ(body.at("template_folder"), (source_root() / "templates").string());
  EXPECT_EQ(body.at("static_folder"), (source_root() / "static").string());
  EXPECT_TRUE(body.at("cwd").is_string());
  for (const char* key : {"index_html_mtime", "styles_css_mtime", "scripts_js_mtime"}) {
    EXPECT_TRUE(body.at(key).is_number_float()) << key;
  }
}

TEST_F(ServerShell, HelpRedirectsBelowStaticHelp) {
  auto client = server_->client();
  // Redirects are not followed, so the 302 and its Location are read as sent rather than the
  // target file.
  client->set_follow_location(false);
  auto res = client->Get("/help/images/a.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/static/help/images/a.png");
  // a header break in the name stays inside the Location value
  auto crlf = client->Get("/help/a%0D%0ASet-Cookie:%20x=1");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->status, 302);
  // The encoded CR LF in the request path must not add a second header to the answer.
  EXPECT_FALSE(crlf->has_header("Set-Cookie"));
  // sent percent-encoded (the client decodes Location again); a raw line break would
  // have split the header or dropped it
  EXPECT_EQ(crlf->get_header_value("Location"), "/static/help/a\r\nSet-Cookie: x=1");
}

// Scripts and styles are served byte for byte from the source static folder and carry the rule
// headers. A query string does not change the lookup, so the versioned link still finds the file.
TEST_F(ServerShell, StaticFilesWithCacheAgeZeroAndRuleOnScriptsAndStyles) {
  auto css = server_->get("/static/css/styles.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, read_file(source_root() / "static/css/styles.css"));
  expect_rule_headers(css);
  auto js = server_->get("/static/js/scripts.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  expect_rule_headers(js);
  auto versioned = server_->get("/static/css/styles.css?v=20260715d");  // as the page links it
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->status, 200);
  auto help = server_->get("/static/help/index.html");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);

  auto png = server_->get("/static/icon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->body, read_file(source_root() / "static/icon.png"));
  EXPECT_NE(png->get_header_value("Cache-Control").find("max-age=0"), std::string::npos);
  EXPECT_FALSE(png->has_header("X-UI-Version"));
  EXPECT_FALSE(png->has_header("Pragma"));
}

TEST_F(ServerShell, StaticRouteNeverLeavesTheStaticDirectory) {
  // Each path tries to leave the static folder through dot segments, encoded slashes or an
  // absolute path, or it names a directory. All must give 404. The body checks make sure neither
  // the page template nor the system password file was sent back.
  const char* attempts[] = {
      "/static/../templates/index.html",
      "/static/%2e%2e/templates/index.html",
      "/static/css/%2e%2e/%2e%2e/templates/index.html",
      "/static/..%2ftemplates%2findex.html",
      "/static//etc/passwd",
      "/static/%2fetc%2fpasswd",
      "/static/css",
  };
  for (const char* path : attempts) {
    SCOPED_TRACE(path);
    auto res = server_->get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("<html lang=\"en\">\n<head>"), std::string::npos);  // not the page template
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
  }
}

TEST_F(ServerShell, UnknownPathGetsTheHtml404PageWithRuleHeaders) {
  auto res = server_->get("/no/such/page");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(res->body.find("Not Found"), std::string::npos);
  expect_rule_headers(res);
}

TEST_F(ServerShell, UncaughtFailureGetsTheGeneric500Page) {
  auto res = server_->get("/test/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("Internal Server Error"), std::string::npos);
  // The text the handler set before throwing is discarded; the generic page replaces it.
  EXPECT_EQ(res->body.find("half written"), std::string::npos);
  EXPECT_EQ(res->body.find("boom"), std::string::npos);  // no detail leaks to the browser
  expect_rule_headers(res);
}

// A request whose Host is not a local name is answered 403 with a JSON error body that still
// carries the rule headers.
TEST_F(ServerShell, ForeignHostIsRefused) {
  for (const char* host : {"evil.example:80", "evil.example", "attacker.test:1"}) {
    SCOPED_TRACE(host);
    auto res = server_->get("/__debug/ui", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(json_body(res).at("status"), "error");
    expect_rule_headers(res);
  }
  // DNS rebinding: the foreign name with our own port
  std::string rebinding = "evil.example:" + std::to_string(server_->port());
  auto res = server_->get("/", {{"Host", rebinding}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // localhost with the server's own port passes, so the refusal above depends on the host name,
  // not the port.
  auto local = server_->get("/", {{"Host", "localhost:" + std::to_string(server_->port())}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

// Origin is checked on POST. A foreign origin gets 403, while the server's own base URL and a
// request with no Origin at all both reach the route and get 200.
TEST_F(ServerShell, CrossSitePostIsRefusedSameOriginPasses) {
  std::string own = server_->base_url();
  auto foreign = server_->post_json("/clear_all", json::object(), {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(json_body(foreign).at("status"), "error");
  auto same = server_->post_json("/clear_all", json::object(), {{"Origin", own}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  auto none = server_->post_json("/clear_all", json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  // a GET from another site may load (as a link would); it cannot read the answer anyway
  auto get = server_->get("/", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
}

// Builds a separate server over a minimal bundle holding only a template and an unrelated script.
// The debug route gives a number for the template's mtime and null for the missing styles.css and
// scripts.js. After the template is deleted, the page answers 500, which shows the template is
// read again on each request.
TEST(ServerShellBundle, MissingFilesGiveNullTimesAndPageFailureIs500) {
  TempDir bundle("circuva-bundle");
  write_file(bundle.path() / "templates" / "index.html", "<p>{{ ui_version }}</p>");
  write_file(bundle.path() / "static" / "js" / "other.js", "x");
  TestServer::Options options;
  options.bundle_dir = bundle.path();
  TestServer server(options);
  json info = json_body(server.get("/__debug/ui"));
  EXPECT_TRUE(info.at("index_html_mtime").is_number());
  EXPECT_TRUE(info.at("styles_css_mtime").is_null());
  EXPECT_TRUE(info.at("scripts_js_mtime").is_null());
  auto page = server.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>20260715d</p>");

  std::filesystem::remove(bundle.path() / "templates" / "index.html");
  auto missing = server.get("/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
}

}  // namespace
}  // namespace circuva::test

namespace circuva::test {
namespace {

TEST(ServerStartUp, SweepsWorkDirectoriesAnEarlierPlannerLeftBehind) {
  TempDir root;
  const fs::path stale = root.path() / "work_0badf00d";
  const fs::path young = root.path() / "work_12345678";
  const fs::path other = root.path() / "keep_me";
  for (const auto& dir : {stale, young, other}) write_file(dir / "problem.tsp", "NAME : x");
  // Only stale and other are backdated by 48 hours; young keeps its fresh age. So the sweep
  // removes a work_ directory only when it is also old, and never one with another name.
  set_age(stale, std::chrono::hours(48));
  set_age(other, std::chrono::hours(48));

  TestServer::Options options;
  options.env = {{"TSP_LKH_WORK_ROOT", root.path().string()}};
  TestServer server(options);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young / "problem.tsp"));
  EXPECT_TRUE(fs::exists(other / "problem.tsp"));
}

}  // namespace
}  // namespace circuva::test
