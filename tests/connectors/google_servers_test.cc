/*
 * Asks the connector for the MCP servers of one run and checks the returned entries together with
 * the credential files written under the run's .google folder. Most tests follow the same path:
 * Configure stores the settings, SignIn stores the tokens, Servers makes the call, and then JSON,
 * file list and modes are compared. Because the files hold secrets, their removal is tested as
 * closely as their content, both on the next call for the run and in the sweep over finished runs.
 * The last test takes the same path through the service and the runner's hook.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connectors/google_fixture.h"
#include "connectors/service.h"
#include "runner/runner.h"

namespace orim::connectors {
namespace {

namespace fs = std::filesystem;
using registry::testing::Text;
using testing::GoogleTest;
using testing::kClientID;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat looks at a link itself and not at its target. The mask keeps the setuid, setgid and sticky
// bits, so a stray one fails the match too, and 0 for an unreadable path equals neither expected
// mode.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every file and folder under root: files 0600, folders 0700.
void ExpectPrivate(const std::string& root) {
  // The iterator below yields only what lies inside root, so root needs a check of its own.
  EXPECT_EQ(Mode(root), 0700u) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(Mode(e.path().string()), e.is_directory() ? 0700u : 0600u) << e.path();
  }
}

class GoogleServersTest : public GoogleTest {
 protected:
  std::string Run() { return dir_.File("tasks/12"); }
  std::string G(const std::string& rel = "") { return Run() + "/.google" + (rel.empty() ? "" : "/" + rel); }
  Result<json::Obj> Servers(const std::map<std::string, std::string>& env = {}) {
    // Makes only the run's folder; creating .google is left to the call under test.
    fs::create_directories(Run());
    return g_.MCPServers(ctx_, Run(), env);
  }
  std::vector<std::string> Names(const json::Obj& o) {
    std::vector<std::string> out;
    for (const auto& m : o) out.push_back(m.Key);
    return out;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    // The iterator would throw on a missing folder, and having no folder is a valid outcome here.
    if (!fs::exists(G())) return out;
    for (const auto& e : fs::recursive_directory_iterator(G())) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), G()).string());
    }
    // Directory order is unspecified, so the paths are sorted; the expected lists in the cases
    // must be written in sorted order as well.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A server appears only for services that are both chosen and granted: with gmail and analytics
// chosen but only gmail granted, the workspace server comes alone. The sign-in must also have an
// email and belong to the configured client, and the switch must be on.
TEST_F(GoogleServersTest, Cases) {
  struct Case {
    std::string name;
    std::string services;
    std::vector<std::string> granted;  // services whose scopes were granted
    std::string project;
    // The client the sign-in was made with. Configure sets kClientID, so another value here makes
    // the sign-in a foreign one.
    std::string client;
    std::string email;
    bool enabled;
    std::vector<std::string> want;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"gmail and analytics", R"(["gmail","analytics"])", {"gmail", "analytics"}, "", kClientID, "o@x.y", true,
       {"google-workspace", "google-analytics"},
       {"analytics-adc.json", "workspace/config/google-workspace-mcp/accounts.json",
        "workspace/data/google-workspace-mcp/credentials/o_at_x_dot_y.json"}},
      {"analytics scope missing", R"(["gmail","analytics"])", {"gmail"}, "", kClientID, "o@x.y", true,
       {"google-workspace"},
       {"workspace/config/google-workspace-mcp/accounts.json",
        "workspace/data/google-workspace-mcp/credentials/o_at_x_dot_y.json"}},
      {"search console alone", R"(["search_console"])", {"search_console"}, "", kClientID, "o@x.y", true,
       {"google-search-console"}, {"search-console/token.json"}},
      {"slug", R"(["gmail"])", {"gmail"}, "", kClientID, "a.b@c", true, {"google-workspace"},
       {"workspace/config/google-workspace-mcp/accounts.json",
        "workspace/data/google-workspace-mcp/credentials/a_dot_b_at_c.json"}},
      {"disabled", R"(["gmail"])", {"gmail"}, "", kClientID, "o@x.y", false, {}, {}},
      {"nothing granted", R"(["drive"])", {"gmail"}, "", kClientID, "o@x.y", true, {}, {}},
      {"another client", R"(["gmail"])", {"gmail"}, "", "9-z.apps.googleusercontent.com", "o@x.y", true, {}, {}},
      {"no email", R"(["gmail"])", {"gmail"}, "", kClientID, "", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one run folder. "disabled" comes right after a case that wrote
    // files, so its empty list also shows that those were removed.
    Configure(c.services, c.enabled);
    // The expiry lies an hour ahead of the manual clock, so at-1 still counts as current.
    SignIn(json::Obj{{"access_token", "at-1"},
                     {"refresh_token", "rt-1"},
                     {"scope", testing::Scopes(c.granted)},
                     {"email", c.email}},
           clock_.UnixSeconds() + 3600, c.client);
    auto r = Servers();
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(Names(*r), c.want);
    EXPECT_EQ(Files(), c.files);
    if (!c.files.empty()) ExpectPrivate(G());
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(G()));
    }
  }
}

TEST_F(GoogleServersTest, EntriesAndFiles) {
  Configure(R"(["gmail","analytics","search_console"])");
  SignIn(json::Obj{{"access_token", "at-1"},
                   {"refresh_token", "rt-1"},
                   {"scope", testing::Scopes({"gmail", "analytics", "search_console"})},
                   {"email", "ö@x.y"}},
         1738314300.75);
  // GSC_CONFIG_DIR is passed in on purpose to collide with a variable that the search console
  // entry sets itself.
  auto r = Servers({{"HTTPS_PROXY", "http://proxy:3128"}, {"GSC_CONFIG_DIR", "/elsewhere"}});
  ASSERT_TRUE(r) << r.error().What();
  const json::Obj& e = *r;
  // The variables passed in come first, in the sorted order of std::map, followed by the
  // connector's own.
  EXPECT_EQ(Text(e.Val("google-workspace")),
            R"({"command":"npx","args":["-y","@aaronsb/google-workspace-mcp@4.8.0"],"env":{"GSC_CONFIG_DIR":"/elsewhere",)"
            R"("HTTPS_PROXY":"http://proxy:3128","GOOGLE_CLIENT_ID":"123456-abc.apps.googleusercontent.com",)"
            R"("GOOGLE_CLIENT_SECRET":"s3cret","XDG_CONFIG_HOME":")" +
                G("workspace/config") + R"(","XDG_DATA_HOME":")" + G("workspace/data") + R"(","WORKSPACE_DIR":")" +
                Run() + R"("}})");
  // The project comes from the client ID's digits.
  EXPECT_EQ(Text(e.Val("google-analytics")),
            R"({"command":"uvx","args":["analytics-mcp@0.8.0"],"env":{"GSC_CONFIG_DIR":"/elsewhere",)"
            R"("HTTPS_PROXY":"http://proxy:3128","GOOGLE_APPLICATION_CREDENTIALS":")" +
                G("analytics-adc.json") + R"(","GOOGLE_CLOUD_PROJECT":"123456"}})");
  // Here the connector's own GSC_CONFIG_DIR wins over /elsewhere and is listed after the proxy;
  // the other two servers get the passed value unchanged.
  EXPECT_EQ(Text(e.Val("google-search-console")),
            R"({"command":"uvx","args":["mcp-search-console@0.4.1"],"env":{"HTTPS_PROXY":"http://proxy:3128",)"
            R"("GSC_CONFIG_DIR":")" +
                G("search-console") + R"("}})");
  // Inside the JSON the ö is written as an ASCII escape, while the credentials file further down
  // has its raw UTF-8 bytes in the name.
  EXPECT_EQ(ReadFile(G("workspace/config/google-workspace-mcp/accounts.json")),
            "{\n  \"accounts\": [\n    {\n      \"email\": \"\\u00f6@x.y\",\n      \"category\": \"personal\"\n    }\n  ]\n}");
  EXPECT_EQ(ReadFile(G("analytics-adc.json")),
            "{\n  \"type\": \"authorized_user\",\n  \"client_id\": \"123456-abc.apps.googleusercontent.com\",\n"
            "  \"client_secret\": \"s3cret\",\n  \"refresh_token\": \"rt-1\",\n  \"quota_project_id\": \"123456\"\n}");
  const std::string token = ReadFile(G("search-console/token.json"));
  // The stored expiry 1738314300.75 becomes 09:05:00 in UTC: the fraction is cut off, not rounded
  // up to the next second.
  EXPECT_NE(token.find("\"expiry\": \"2025-01-31T09:05:00Z\""), std::string::npos) << token;
  EXPECT_NE(token.find("\"token_uri\": \"" + g_.TokenURL + "\""), std::string::npos);
  const std::string creds = ReadFile(G("workspace/data/google-workspace-mcp/credentials/\xc3\xb6_at_x_dot_y.json"));
  // The scope text of the sign-in was made without the base scopes, yet openid heads the list, so
  // it is added when the file is written.
  EXPECT_NE(creds.find("\"scopes\": [\n    \"openid\","), std::string::npos) << creds;
  EXPECT_NE(creds.find("\"access\": \"readwrite\""), std::string::npos);
  ExpectPrivate(G());

  // Rewritten over loosened modes: private again. An empty access token
  // writes the epoch; the project setting wins over the client ID.
  ::chmod(G("analytics-adc.json").c_str(), 0644);
  ::chmod(G("search-console").c_str(), 0755);
  Apply(R"({"google.project_id":"my-proj"})");
  // The scopes of gmail are left out this time although the service is still chosen, so no
  // workspace server is due and the folder from the first call has to go.
  SignIn(json::Obj{{"access_token", ""},
                   {"refresh_token", "rt-1"},
                   {"scope", testing::Scopes({"analytics", "search_console"})},
                   {"email", "o@x.y"}},
         1738314300.75);
  r = Servers();
  ASSERT_TRUE(r);
  ExpectPrivate(G());
  EXPECT_NE(ReadFile(G("search-console/token.json")).find("\"expiry\": \"1970-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(ReadFile(G("analytics-adc.json")).find("\"quota_project_id\": \"my-proj\""), std::string::npos);
  // The earlier run's workspace credentials are gone with the old folder.
  EXPECT_FALSE(fs::exists(G("workspace")));

  // A client ID without a hyphen is the project as a whole.
  Apply(R"({"google.project_id":"","google.client_id":"abc.apps.googleusercontent.com"})");
  // The client ID has just changed, so the sign-in is stored again under the new one; the old row
  // would count as another client's and give no servers.
  SignIn(json::Obj{{"access_token", "at"}, {"refresh_token", "rt-1"}, {"scope", testing::Scopes({"analytics"})},
                   {"email", "o@x.y"}},
         clock_.UnixSeconds() + 3600, "abc.apps.googleusercontent.com");
  r = Servers();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val("google-analytics")["env"]["GOOGLE_CLOUD_PROJECT"].Str(), "abc.apps.googleusercontent.com");

  // Both kinds of slash are removed, "." becomes _dot_ and "@" becomes _at_. The slug is used as a
  // file name, so a slash left in it would point into another folder.
  EXPECT_EQ(WorkspaceSlug("a/b\\c.d@e"), "abc_dot_d_at_e");
}

TEST_F(GoogleServersTest, DisabledLeavesNoFolder) {
  Configure(R"(["gmail"])");
  SignIn(json::Obj{{"access_token", "at"}, {"refresh_token", "rt"}, {"scope", testing::Scopes({"gmail"})},
                   {"email", "o@x.y"}},
         clock_.UnixSeconds() + 3600);
  ASSERT_TRUE(Servers());
  // Proves that the first call wrote the folder; without this the final check could pass with
  // nothing ever removed.
  ASSERT_TRUE(fs::exists(G()));
  Apply(R"({"google.enabled":false})");
  auto r = Servers();
  ASSERT_TRUE(r);
  // A connector that is switched off is a success with no servers, not an error.
  EXPECT_EQ(Text(*r), "{}");
  EXPECT_FALSE(fs::exists(G()));  // the earlier run's secrets do not stay
}

TEST_F(GoogleServersTest, FinishedRunsLoseTheirFiles) {
  const std::string root = dir_.File("tasks");
  auto make = [&](const std::string& id, bool old) {
    const std::string d = root + "/" + id + "/.google/search-console";
    fs::create_directories(d);
    std::ofstream(d + "/token.json") << "{}";
    if (old) {
      // Access and modification time, in seconds since the epoch, so the folder looks very old.
      // They are set last because creating search-console inside .google would renew its
      // modification time.
      struct utimbuf t {1000, 1000};
      ::utime((root + "/" + id + "/.google").c_str(), &t);
    }
  };
  make("1", true);   // finished
  make("2", true);   // live
  make("3", false);  // just written for a run being prepared
  make("notes", true);
  // The predicate names the live runs. Folder 1 is old and not live, so it is the one cleaned; 2
  // is live, 3 is too recent, and notes is not a run number.
  auto n = CleanGoogleFolders(root, [](int64_t id) { return id == 2; });
  ASSERT_TRUE(n) << n.error().What();
  // Counts the .google folders removed; the run's own folder stays.
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(root + "/1/.google"));
  EXPECT_TRUE(fs::exists(root + "/1"));
  EXPECT_TRUE(fs::exists(root + "/2/.google/search-console/token.json"));
  EXPECT_TRUE(fs::exists(root + "/3/.google"));
  EXPECT_TRUE(fs::exists(root + "/notes/.google"));
  // A root that does not exist means there is nothing to clean and is no error.
  EXPECT_EQ(*CleanGoogleFolders(dir_.File("missing"), {}), 0);
}

TEST_F(GoogleServersTest, ServiceWiresTheHookAndCleansUp) {
  runner::Runner r;
  config::Config cfg = reg_->Cfg;
  // Must be the parent of Run() and be set before New, or the service's pass would look in another
  // place and leave the folder standing.
  cfg.TasksRoot = dir_.File("tasks");
  auto svc = New(cfg, st_.get(), reg_.get(), &r);
  // Has to be an ASSERT, since the hook is called further down and an empty one cannot be.
  ASSERT_TRUE(r.ExtraServers);
  EXPECT_EQ(svc->OAuth->Google, svc->Google.get());
  // Plants leftovers of an earlier run, so that the hook has something to remove.
  fs::create_directories(G("search-console"));
  auto e = r.ExtraServers(ctx_, Run(), {});
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(Text(*e), "{}");  // not set up: no servers, and no old files kept
  EXPECT_FALSE(fs::exists(G()));
  // A finished run's folder is cleaned by the service's pass.
  fs::create_directories(G("search-console"));
  // Backdates the folder again: a recent one would be taken for a run being prepared and kept.
  struct utimbuf t {1000, 1000};
  ::utime(G().c_str(), &t);
  svc->cleanGoogleFolders();
  EXPECT_FALSE(fs::exists(G()));
  EXPECT_TRUE(fs::exists(Run()));
}

}  // namespace
}  // namespace orim::connectors
