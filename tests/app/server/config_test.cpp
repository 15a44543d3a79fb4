#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <map>

#include "app/server/config.hpp"

namespace circuva::app {
namespace {
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct AddressCase {
  std::optional<std::string> value;
  std::string url, host;
  int port;
  std::string path;
};

TEST(ServerAddress, ParsesTheConfiguredAddress) {
  const AddressCase cases[] = {
      {std::nullopt, "http://127.0.0.1:5000", "127.0.0.1", 5000, ""},
      {"", "http://127.0.0.1:5000", "127.0.0.1", 5000, ""},
      {"   ", "http://127.0.0.1:5000", "127.0.0.1", 5000, ""},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000", "127.0.0.1", 5000, ""},
      {"http://127.0.0.1:6001///", "http://127.0.0.1:6001", "127.0.0.1", 6001, ""},
      {"http://LocalHost:7000", "http://LocalHost:7000", "localhost", 7000, ""},
      // no port: 5000, also where the scheme would imply another
      {"http://example.org", "http://example.org", "example.org", 5000, ""},
      {"https://example.org/", "https://example.org", "example.org", 5000, ""},
      {"http://[::1]:7100", "http://[::1]:7100", "::1", 7100, ""},
      {"http://user:secret@host.test:7200/app", "http://user:secret@host.test:7200/app", "host.test", 7200, "/app"},
      {"http://:7300", "http://:7300", "127.0.0.1", 7300, ""},
      // without "//" there is no host part
      {"localhost:5000", "localhost:5000", "127.0.0.1", 5000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ServerAddress a = parse_server_address(c.value);
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.path, c.path);
  }
}

TEST(ServerAddress, RefusesAPortThatIsNoPort) {
  for (const char* value : {"http://127.0.0.1:99999", "http://127.0.0.1:50a", "http://127.0.0.1:-1"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(parse_server_address(std::string(value)), ConfigError);
  }
}

TEST(GraceSeconds, ReadsADecimalNumberOrRefuses) {
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::nullopt), 30.0);
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::string("")), 30.0);
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::string("10")), 10.0);
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::string(" 2.5 ")), 2.5);
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::string("1e1")), 10.0);
  EXPECT_DOUBLE_EQ(parse_grace_seconds(std::string("0")), 0.0);
  for (const char* bad : {"abc", "10s", "nan", "inf", "0x10", " "}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_grace_seconds(std::string(bad)), ConfigError);
  }
}

TEST(LoadConfig, StateDirectoryFollowsLocalAppDataElseHome) {
  Config with_local = load_config(env_of({{"LOCALAPPDATA", "/data/local"}, {"HOME", "/home/u"}}), "/bundle");
  EXPECT_EQ(with_local.state_dir, fs::path("/data/local/Veranto/Circuva"));
  Config empty_local = load_config(env_of({{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}}), "/bundle");
  EXPECT_EQ(empty_local.state_dir, fs::path("/home/u/Veranto/Circuva"));
  Config no_local = load_config(env_of({{"HOME", "/home/u"}}), "/bundle");
  EXPECT_EQ(no_local.state_dir, fs::path("/home/u/Veranto/Circuva"));
}

TEST(LoadConfig, DirectoriesAndDefaults) {
  Config c = load_config(env_of({{"LOCALAPPDATA", "/l"}}), "/bundle");
  EXPECT_EQ(c.bundle_dir, fs::path("/bundle"));
  EXPECT_EQ(c.app_dir, fs::path("/bundle"));
  EXPECT_EQ(c.template_dir, fs::path("/bundle/templates"));
  EXPECT_EQ(c.static_dir, fs::path("/bundle/static"));
  EXPECT_EQ(c.server.url, "http://127.0.0.1:5000");
  EXPECT_DOUBLE_EQ(c.page_close_grace_seconds, 30.0);
  EXPECT_EQ(c.settings_path, fs::path("/l/Veranto/Circuva/settings_methods.json"));
  EXPECT_EQ(c.lkh_work_root, fs::path("/l/Veranto/Circuva/lkh"));
  EXPECT_FALSE(fs::exists("/l/Veranto/Circuva"));  // start-up creates nothing
}

TEST(LoadConfig, SettingsPathAndWorkRootAreStripped) {
  Config blanks = load_config(
      env_of({{"LOCALAPPDATA", "/l"}, {"TSP_DESKTOP_SETTINGS_PATH", "   "}, {"TSP_LKH_WORK_ROOT", " \t"}}), "/b");
  EXPECT_EQ(blanks.settings_path, fs::path("/l/Veranto/Circuva/settings_methods.json"));
  EXPECT_EQ(blanks.lkh_work_root, fs::path("/l/Veranto/Circuva/lkh"));
  Config given = load_config(
      env_of(
          {{"LOCALAPPDATA", "/l"}, {"TSP_DESKTOP_SETTINGS_PATH", "  /etc/x/s.json\n"}, {"TSP_LKH_WORK_ROOT", " /w "}}),
      "/b");
  EXPECT_EQ(given.settings_path, fs::path("/etc/x/s.json"));
  EXPECT_EQ(given.lkh_work_root, fs::path("/w"));
}

TEST(LoadConfig, BadGracePeriodStopsStartUp) {
  EXPECT_THROW(load_config(env_of({{"TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS", "soon"}}), "/b"), ConfigError);
  Config ten = load_config(env_of({{"TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS", "10"}}), "/b");
  EXPECT_DOUBLE_EQ(ten.page_close_grace_seconds, 10.0);
}

TEST(LoadConfig, RequestLimitsHaveDefaultsAndRefuseNonsense) {
  Config defaults = load_config(env_of({}), "/b");
  EXPECT_EQ(defaults.max_request_body_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(defaults.request_timeout_seconds, 30.0);
  EXPECT_EQ(defaults.max_solves, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(defaults.max_points, 200000u);
  EXPECT_EQ(defaults.osrm_max_table, std::nullopt);
  EXPECT_EQ(defaults.osrm_snap_warn_meters, std::nullopt);

  Config set = load_config(env_of({{"TSP_DESKTOP_MAX_BODY_MB", " 0.5 "},
                                   {"TSP_DESKTOP_REQUEST_TIMEOUT_SECONDS", "2.5"},
                                   {"TSP_DESKTOP_MAX_SOLVES", "3"},
                                   {"TSP_DESKTOP_MAX_POINTS", " 1000 "},
                                   {"TSP_OSRM_MAX_TABLE", "50"},
                                   {"TSP_OSRM_SNAP_WARN_METERS", "12.5"}}),
                           "/b");
  EXPECT_EQ(set.max_request_body_bytes, 512u * 1024);
  EXPECT_EQ(set.request_timeout_seconds, 2.5);
  EXPECT_EQ(set.max_solves, 3u);
  EXPECT_EQ(set.max_points, 1000u);
  EXPECT_EQ(set.osrm_max_table, 50u);
  EXPECT_EQ(set.osrm_snap_warn_meters, 12.5);

  for (const char* name : {"TSP_DESKTOP_MAX_BODY_MB", "TSP_DESKTOP_REQUEST_TIMEOUT_SECONDS", "TSP_DESKTOP_MAX_SOLVES",
                           "TSP_DESKTOP_MAX_POINTS", "TSP_OSRM_MAX_TABLE", "TSP_OSRM_SNAP_WARN_METERS"}) {
    for (const char* bad : {"0", "-1", "lots", "inf", "nan"}) {
      try {
        load_config(env_of({{name, bad}}), "/b");
        ADD_FAILURE() << name << "=" << bad << " was accepted";
      } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
  }
}

TEST(BundleDir, FoundFromTheExecutableOrTheSourceTree) {
  fs::path dir = find_bundle_dir();
  EXPECT_TRUE(fs::is_regular_file(dir / "templates" / "index.html")) << dir;
  EXPECT_TRUE(fs::is_directory(dir / "static")) << dir;
}

}  // namespace
}  // namespace circuva::app
