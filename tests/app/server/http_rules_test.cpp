/*
 * Tests the HTTP rules that sit below the routes, calling each one directly on hand-built httplib
 * requests and responses with no server running. The rules covered are the point-count limit read
 * from raw body text, the no-cache response rule and the content types it applies to, and Host and
 * Origin checks against a ServerAddress. The rest cover strict JSON body reading, static paths
 * kept under their root (symbolic links included), and template, URL and MIME helpers. Error pages
 * and the list of commands tried to open a browser close the file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/server/desktop_main.hpp"
#include "app/server/http_shell.hpp"
#include "app/server/json_http.hpp"
#include "app/server/page_routes.hpp"

namespace circuva::app {
namespace {
namespace fs = std::filesystem;

// Only the entries of a top-level "points" list count, read from the text before it is parsed.
TEST(PointLimit, CountsTheTopLevelPointsListOnly) {
  struct Case {
    const char* body;
    bool refused;
  };
  // With a limit of 3, four entries are refused whatever their shape. Repeated "points" keys are
  // judged by the longest list. A list that is already closed counts even when the text breaks
  // after it, but the unfinished "[1, 2, " has only two entries and passes, and so does an empty
  // body.
  const Case cases[] = {
      {R"({"points": [[0, 0], {"x": 1, "y": 2}, 3, null]})", true},
      {R"({"points": [[0, 0], [1, 1], [2, 2]]})", false},
      {R"({"route": {"points": [1, 2, 3, 4, 5]}, "points": []})", false},  // a nested list is no point list
      {R"({"points": {"a": 1, "b": 2, "c": 3, "d": 4}})", false},          // neither is an object
      {R"([{"points": [1, 2, 3, 4]}])", false},                            // nor a list inside a list
      {R"({"points": [1], "points": [1, 2, 3, 4]})", true},                // the longest of repeated keys
      {R"({"points": [1, 2, 3, 4] )", true},                               // counted before the text breaks
      {R"({"points": [1, 2, )", false},
      {"", false},
  };
  for (const auto& c : cases) {
    httplib::Response res;
    EXPECT_EQ(refuse_too_many_points(c.body, 3, res), c.refused) << c.body;
    // -1 is the status of a Response nothing has written to, so a refusal writes 413 and a pass
    // leaves the response untouched.
    EXPECT_EQ(res.status, c.refused ? 413 : -1) << c.body;
  }
}

TEST(ResponseRule, AppliesToPageScriptStyleAndJsonTypesOnly) {
  // The media type is matched without regard to case and without its parameters. Only HTML, CSS,
  // JavaScript and JSON take the rule; images, plain text, binary and an empty type do not.
  const std::pair<const char*, bool> cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/HTML", true},
      {"text/css", true},
      {"application/javascript; charset=utf-8", true},
      {"text/javascript", true},
      {"application/json", true},
      {"Application/JSON; charset=UTF-8", true},
      {"image/png", false},
      {"image/svg+xml", false},
      {"image/vnd.microsoft.icon", false},
      {"text/plain", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& [type, applies] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(response_rule_applies(type), applies);
  }
}

TEST(ResponseRule, SetsTheFourHeadersReplacingEarlierValues) {
  // Headers set before the rule, one under the lower-case name "expires", must end with exactly
  // one value each, so header names are matched without regard to case and old values are replaced
  // rather than added to.
  httplib::Response res;
  res.set_header("Cache-Control", "public, max-age=3600");
  res.set_header("expires", "Wed, 21 Oct 2099 07:28:00 GMT");
  res.set_content("x", "application/javascript; charset=utf-8");
  apply_response_rule(res);
  EXPECT_EQ(res.get_header_value_count("Cache-Control"), 1u);
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(res.get_header_value_count("Expires"), 1u);
  EXPECT_EQ(res.get_header_value("Expires"), "0");
  EXPECT_EQ(res.get_header_value("Pragma"), "no-cache");
  // The version header carries the fixed value the rule sets; the test compares it as it stands.
  EXPECT_EQ(res.get_header_value("X-UI-Version"), "20260715d");
}

TEST(ResponseRule, LeavesOtherResponsesUnchanged) {
  httplib::Response png;
  png.set_header("Cache-Control", "no-cache, max-age=0");
  png.set_content("\x89PNG", "image/png");
  apply_response_rule(png);
  EXPECT_EQ(png.get_header_value("Cache-Control"), "no-cache, max-age=0");
  EXPECT_FALSE(png.has_header("X-UI-Version"));
  EXPECT_FALSE(png.has_header("Pragma"));

  // A redirect carries no Content-Type, so the rule adds nothing to it.
  httplib::Response bare;  // no Content-Type at all (a redirect)
  bare.set_redirect("/static/help/a.png");
  apply_response_rule(bare);
  EXPECT_FALSE(bare.has_header("X-UI-Version"));
  EXPECT_FALSE(bare.has_header("Cache-Control"));
}

TEST(CrossSite, HostMustNameThisServer) {
  ServerAddress server{"http://127.0.0.1:5000", "127.0.0.1", 5000, ""};
  // The port must match 5000 exactly, and a Host without a port means 80. Any 127.x address,
  // "localhost" in any case and "[::1]" count as this machine. Names that only begin with a
  // loopback label, an empty host, a bare port and junk after the port are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},
      {"localhost:5000", true},
      {"LOCALHOST:5000", true},
      {"[::1]:5000", true},
      {"127.0.0.2:5000", true},
      {"127.0.0.1:5001", false},
      {"127.0.0.1", false},  // no port: 80
      {"evil.example:5000", false},
      {"localhost.evil.example:5000", false},
      {"127.0.0.1.evil.example:5000", false},
      {"", false},
      {":5000", false},
      {"127.0.0.1:5000x", false},
  };
  for (const auto& [host, allowed] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(is_allowed_host(host, server), allowed);
  }
  // A server bound to a name accepts that name and also localhost on the same port, but no other
  // name.
  ServerAddress named{"http://planner.lan:8080", "planner.lan", 8080, ""};
  EXPECT_TRUE(is_allowed_host("planner.lan:8080", named));
  EXPECT_TRUE(is_allowed_host("localhost:8080", named));
  EXPECT_FALSE(is_allowed_host("other.lan:8080", named));
  ServerAddress port80{"http://127.0.0.1:80", "127.0.0.1", 80, ""};
  // With port 80 configured, a Host without a port matches.
  EXPECT_TRUE(is_allowed_host("127.0.0.1", port80));
}

TEST(CrossSite, OriginMustBeThisServer) {
  ServerAddress server{"http://127.0.0.1:5000", "127.0.0.1", 5000, ""};
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:5000", true},
      {"http://localhost:5000", true},
      {"https://127.0.0.1:5000", false},
      {"http://127.0.0.1:5001", false},
      {"http://evil.example", false},
      {"http://evil.example:5000", false},
      {"null", false},
      {"http://127.0.0.1:5000/path", false},
      {"http://user@127.0.0.1:5000", false},
  };
  for (const auto& [origin, allowed] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(is_allowed_origin(origin, server), allowed);
  }
}

TEST(CrossSite, RefusesForeignHostAndForeignPostOnly) {
  ServerAddress server{"http://127.0.0.1:5000", "127.0.0.1", 5000, ""};
  // A foreign Host is refused for any method. A foreign or "null" Origin is refused only on POST.
  // A POST with no Origin passes, as sent by the probe and the interrupt's shutdown request.
  EXPECT_FALSE(cross_site_refusal("GET", "127.0.0.1:5000", std::nullopt, server));
  EXPECT_FALSE(cross_site_refusal("POST", "127.0.0.1:5000", std::nullopt, server));  // probe, interrupt
  EXPECT_FALSE(cross_site_refusal("POST", "127.0.0.1:5000", std::string("http://127.0.0.1:5000"), server));
  EXPECT_FALSE(cross_site_refusal("GET", "127.0.0.1:5000", std::string("http://evil.example"), server));
  EXPECT_TRUE(cross_site_refusal("POST", "127.0.0.1:5000", std::string("http://evil.example"), server));
  EXPECT_TRUE(cross_site_refusal("POST", "127.0.0.1:5000", std::string("null"), server));
  EXPECT_TRUE(cross_site_refusal("GET", "evil.example:5000", std::nullopt, server));
}

TEST(JsonBody, ContentTypeDecidesWhetherABodyIsJson) {
  // application/json and any +json suffix count, in any case and with parameters; text/json and
  // form types do not.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
      {"text/json", false},
  };
  for (const auto& [type, json] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(is_json_content_type(type), json);
  }
}

TEST(JsonBody, StrictReadingAnswers415And400) {
  httplib::Request req;
  httplib::Response res;
  req.body = R"({"x": 1})";
  // Without a Content-Type the body is refused with 415, before parsing is tried.
  EXPECT_FALSE(read_json_body(req, res));
  EXPECT_EQ(res.status, 415);
  EXPECT_EQ(Json::parse(res.body).at("status"), "error");

  req.set_header("Content-Type", "application/json");
  req.body = R"({"x": )";
  httplib::Response malformed;
  // A JSON type with broken text gives 400; both refusals write a JSON body with status "error".
  EXPECT_FALSE(read_json_body(req, malformed));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(Json::parse(malformed.body).at("status"), "error");

  req.body = R"({"x": 1})";
  httplib::Response ok;
  auto body = read_json_body(req, ok);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("x"), 1);
  // On success the parsed body is returned and the response is left as it was.
  EXPECT_EQ(ok.status, -1);  // nothing written
}

class StaticDir : public ::testing::Test {
 protected:
  // A random directory under the temp path keeps runs apart. The static root holds css and
  // help/images, while secret.txt and outside/ sit beside the root, where no request may reach
  // them.
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("circuva-static-" + std::to_string(rd()));
    root_ = base_ / "static";
    fs::create_directories(root_ / "help" / "images");
    fs::create_directories(base_ / "outside");
    write(root_ / "css" / "styles.css", "body{}");
    write(root_ / "help" / "images" / "a.png", "png");
    write(base_ / "secret.txt", "secret");
    write(base_ / "outside" / "x.txt", "outside");
    // Windows gives symbolic links to privileged users only (and Wine makes none): there the
    // cases without links still run.
    std::error_code out_file, out_dir, in_file;
    // The error_code overloads report failure instead of throwing; links_ is true only when all
    // three links were made, and it gates the link cases below.
    fs::create_symlink(base_ / "secret.txt", root_ / "link-out.txt", out_file);
    fs::create_directory_symlink(base_ / "outside", root_ / "dir-out", out_dir);
    fs::create_symlink(root_ / "css" / "styles.css", root_ / "link-in.css", in_file);
    links_ = !out_file && !out_dir && !in_file;
#ifndef _WIN32
    // Off Windows the links must be made, so the link cases always run there.
    ASSERT_TRUE(links_) << out_file.message() << " " << out_dir.message() << " " << in_file.message();
#endif
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // read.
    std::ofstream(p) << text;
  }
  fs::path base_, root_;
  bool links_ = false;
};

TEST_F(StaticDir, ServesFilesBelowTheRootOnly) {
  // Paths with "." segments and doubled slashes are accepted when they still name a file under the
  // root.
  EXPECT_TRUE(resolve_static_path(root_, "css/styles.css"));
  EXPECT_TRUE(resolve_static_path(root_, "help/images/a.png"));
  EXPECT_TRUE(resolve_static_path(root_, "help/./images//a.png"));
  if (links_) EXPECT_TRUE(resolve_static_path(root_, "link-in.css"));  // a link that stays inside
  // These are refused: escapes through "..", a bare "..", absolute paths, directories, missing
  // files, an empty path, a trailing slash after a file, and links that lead outside the root.
  std::vector<std::string> refused = {
      "../secret.txt",   "css/../../secret.txt", "help/..", "..", "/etc/passwd", "css", "css/missing.css", "",
      "css/styles.css/",
  };
  if (links_) refused.insert(refused.end(), {"link-out.txt", "dir-out/x.txt"});
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(resolve_static_path(root_, path));
  }
}

TEST(PageHelpers, TemplateQuotingAndTypes) {
  // A placeholder is read with or without spaces inside the braces, an unknown name renders as
  // empty, and values are HTML-escaped.
  EXPECT_EQ(render_template("<p>{{ ui_version }}|{{ui_version}}|{{ missing }}</p>", {{"ui_version", "v<1>"}}),
            "<p>v&lt;1&gt;|v&lt;1&gt;|</p>");
  EXPECT_EQ(quote_url_path("images/a b.png"), "images/a%20b.png");
  // CR, LF, colon and space are percent-encoded, so a quoted path cannot start a new header line.
  EXPECT_EQ(quote_url_path("x\r\nSet-Cookie: a"), "x%0D%0ASet-Cookie%3A%20a");
  // The type comes from the extension in any case; a name without an extension gets
  // application/octet-stream.
  EXPECT_EQ(mime_type_for("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_NE(mime_type_for("s.js").find("javascript"), std::string::npos);
  EXPECT_EQ(mime_type_for("i.png"), "image/png");
  EXPECT_EQ(mime_type_for("LKH"), "application/octet-stream");
}

TEST(ErrorPages, AreHtmlWithTheStatus) {
  EXPECT_NE(error_page_html(404).find("404 Not Found"), std::string::npos);
  EXPECT_NE(error_page_html(500).find("Internal Server Error"), std::string::npos);
}

// With no BROWSER value or an empty one, only xdg-open is tried. Otherwise the value is split on
// ":" into commands and each command on spaces. "%s" is replaced by the URL, or the URL is
// appended when there is none, and xdg-open always comes last.
TEST(Browser, BrowserVariableComesBeforeTheDesktopOpener) {
  const std::string url = "http://127.0.0.1:5000";
  using Commands = std::vector<std::vector<std::string>>;
  EXPECT_EQ(browser_commands(url, std::nullopt), (Commands{{"xdg-open", url}}));
  EXPECT_EQ(browser_commands(url, std::string("")), (Commands{{"xdg-open", url}}));
  EXPECT_EQ(browser_commands(url, std::string("true")), (Commands{{"true", url}, {"xdg-open", url}}));
  EXPECT_EQ(browser_commands(url, std::string("firefox --new-window %s:chromium")),
            (Commands{{"firefox", "--new-window", url}, {"chromium", url}, {"xdg-open", url}}));
}

}  // namespace
}  // namespace circuva::app
