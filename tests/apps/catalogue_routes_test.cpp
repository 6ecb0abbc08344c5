// The catalogue routes and installation end to end.
#include "route_fixture.hpp"

namespace agent::apps::testing {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// The version listed first counts as the latest: a-app lists 1.0.0 before 2.0.0, and the tests
// expect 1.0.0. The three icon types cover a suffix without a dot, one with a dot and an empty
// one, which give a-app.png, b-app.svg and plain c-app.
const std::string kCatalogue = R"(
a-app:
  title: A
  description: {short: a short, long: a long}
  icon-type: png
  version-info:
    - {version: 1.0.0, release-notes: one}
    - {version: 2.0.0, release-notes: two}
b-app:
  title: B
  description: {short: b short, long: b long}
  icon-type: .svg
  version-info: [{version: 0.2.0, release-notes: "b notes"}]
c-app:
  title: C
  description: {short: c short, long: c long}
  icon-type: ""
  version-info: [{version: 3.0.0, release-notes: ""}]
)";

class CatalogueRoutes : public AppRoutes {
 protected:
  // The base set-up runs first because the lines after it use the registry it prepares. The icon
  // address contains the registry's port, so it has to be built at run time.
  void SetUp() override {
    AppRoutes::SetUp();
    registry_.serve("apps", kCatalogue);
    icons_ = "https://localhost:" + std::to_string(registry_.port()) + "/icons/";
  }
  std::string icons_;
};

// An installed app as the tool's list prints it. The four keys are the ones the list reader
// requires, and dropping one would make the whole list unreadable.
json installedRecord(std::string version) {
  return {{"version", version},
          {"status", "RUNNING"},
          {"tor_address", "t.onion"},
          {"configured", true}};
}

TEST_F(CatalogueRoutes, AvailableListPairsEveryCatalogueAppWithItsInstalledVersion) {
  appmgr_.apps({{"b-app", installedRecord("0.1.0")}});
  Answer a = call("GET", "/v0/apps/available");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  json expected = json::parse(R"([
    {"id": "a-app", "title": "A", "versionInstalled": null, "versionLatest": "1.0.0",
     "iconURL": ")" + icons_ + R"(a-app.png", "descriptionShort": "a short"},
    {"id": "b-app", "title": "B", "versionInstalled": "0.1.0", "versionLatest": "0.2.0",
     "iconURL": ")" + icons_ + R"(b-app.svg", "descriptionShort": "b short"},
    {"id": "c-app", "title": "C", "versionInstalled": null, "versionLatest": "3.0.0",
     "iconURL": ")" + icons_ + R"(c-app", "descriptionShort": "c short"}])");
  EXPECT_EQ(a.json(), expected);
  // One list of the tool for the whole catalogue.
  EXPECT_EQ(toolRuns(), (std::vector<Argv>{{"list", "-s", "--json"}}));
  // The answer's JSON text is logged before it is sent.
  auto info = logger_->messages(LogLevelKind::Info);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(json::parse(info.back()), expected);

  registry_.serve("apps", "{}");
  Answer empty = call("GET", "/v0/apps/available");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(toolRuns().size(), 1u);  // no tool run for an empty catalogue
}

TEST_F(CatalogueRoutes, AvailableListFailures) {
  registry_.serve("apps", "a-app: {title: \"caf\xC3\xA9\"}\n");
  Answer bad = call("GET", "/v0/apps/available");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(bad.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(logger_->messages(LogLevelKind::Error),
            std::vector<std::string>{"\"Error in $: key \\\"description\\\" not present\""});

  registry_.serve("apps", kCatalogue);
  appmgr_.faults({{"list", {{"stdout", "not json"}}}});
  Answer tool = call("GET", "/v0/apps/available");
  EXPECT_EQ(tool.status, 500);
  EXPECT_EQ(tool.json()["code"], "APPMGR_ERROR");
  EXPECT_EQ(toolRuns().size(), 1u);  // the one list's error ends the request
  // A failing list command is not an agent error: the web layer's 500.
  appmgr_.faults({{"list", {{"exit", 1}, {"stdout", "{}"}}}});
  Answer failed = call("GET", "/v0/apps/available");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("APPMGR_ERROR"), std::string::npos);

  // A registry that is gone is not an agent error: the web layer's 500, and the server goes on.
  appmgr_.faults(json::object());
  registry_.stop();
  EXPECT_EQ(call("GET", "/v0/apps/available").status, 500);
  EXPECT_EQ(call("GET", "/v0/apps/available/a-app").status, 500);
}

TEST_F(CatalogueRoutes, SingleEntryNeedsNoOwnerKey) {
  start(false);
  // zzz is installed so that the 404 below shows that the catalogue decides what is found, not the
  // tool's list.
  appmgr_.apps({{"zzz", installedRecord("1.0.0")}});
  Answer a = call("GET", "/v0/apps/available/a-app");
  ASSERT_EQ(a.status, 200) << a.body;
  // "versions" keeps the catalogue's order, and "versionLatest" is again its first entry, not the
  // highest number.
  EXPECT_EQ(a.json(), json::parse(R"({"id": "a-app", "title": "A", "versionInstalled": null,
      "versionLatest": "1.0.0", "iconURL": ")" +
                                  icons_ + R"(a-app.png",
      "descriptionShort": "a short", "descriptionLong": "a long",
      "versions": [{"version": "1.0.0", "releaseNotes": "one"},
                   {"version": "2.0.0", "releaseNotes": "two"}]})"));

  // Installed but not in the catalogue, or differing in case: not found.
  for (const std::string id : {"zzz", "A-APP"}) {
    Answer missing = call("GET", "/v0/apps/available/" + id);
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(missing.body, "Not Found");
  }
}

TEST_F(CatalogueRoutes, InstallRunsTheToolAndAnswersTheNewApp) {
  appmgr_.apps(json::object());
  // The record the fake tool lists once b-app has been installed. The app list starts empty, so
  // the address and status in the answer can come only from the list run after the install.
  writeText(appmgr_.dir() / "installable.json", json{{"b-app",
                                                      {{"version", "0.2.0"},
                                                       {"status", "STOPPED"},
                                                       {"configured", false},
                                                       {"tor_address", "b.onion"}}}}
                                                    .dump());
  // This is 12:26:40.999999999. The expected "40.999Z" shows that the fraction is cut to
  // milliseconds; rounding would give 41.000.
  clock_.set(sys::WallTime{std::chrono::nanoseconds{1600000000999999999}});
  appmgr_.faults(
      {{"install", {{"delay", 0.3}}}});  // the answer's time is not the end of the install
  // The requested version has to be present but does not choose what is installed: 9.9.9 is asked
  // for and 0.2.0 arrives. The unknown key "x" is ignored.
  Answer a = call("POST", "/v0/apps/install", R"({"id": "b-app", "version": "9.9.9", "x": 1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json(), json::parse(R"({"id": "b-app", "title": "B", "versionLatest": "0.2.0",
      "versionInstalled": "0.2.0", "iconURL": ")" +
                                  icons_ + R"(b-app.svg",
      "torAddress": "b.onion", "status": "STOPPED", "statusAt": "2020-09-13T12:26:40.999Z"})"));
  // The order matters: the list must follow the install, or the new app would not be in it.
  EXPECT_EQ(toolRuns(),
            (std::vector<Argv>{{"install", "--no-cache", "b-app"}, {"list", "-s", "--json"}}));
  auto info = logger_->messages(LogLevelKind::Info);
  // Stops the test before the iterator arithmetic below, which would be undefined with fewer than
  // four messages. Earlier messages are not checked.
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(info.end() - 4, info.end() - 1),
            (std::vector<std::string>{"Preparing to install new application: b-app",
                                      "Installing new application: b-app",
                                      "Checking New Install: b-app"}));
  EXPECT_EQ(json::parse(info.back()), a.json());
}

TEST_F(CatalogueRoutes, InstallFailuresAnswerEmpty500s) {
  appmgr_.apps(json::object());
  struct Case {
    std::string what;
    std::string id;
    json faults;
    std::vector<Argv> runs;
  };
  for (const Case& c : {
           // An id the catalogue lacks is refused before any tool run. A failed install ends the
           // request, so no list follows. In the last case the install itself succeeds, and the
           // list run finds that the app is not there.
           Case{"not in the catalogue", "nope", json::object(), {}},
           Case{"tool exits 2",
                "a-app",
                {{"install", {{"exit", 2}}}},
                {{"install", "--no-cache", "a-app"}}},
           Case{"not listed afterwards",
                "a-app",
                {{"install", {{"stdout", "ok"}}}},
                {{"install", "--no-cache", "a-app"}, {"list", "-s", "--json"}}},
       }) {
    // toolRuns() would otherwise still include the runs of the previous case.
    fs::remove(appmgr_.dir() / "log");
    appmgr_.faults(c.faults);
    Answer a = call("POST", "/v0/apps/install", json{{"id", c.id}, {"version", "1.0.0"}}.dump());
    EXPECT_EQ(a.status, 500) << c.what;
    EXPECT_EQ(a.body, "") << c.what;
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(toolRuns(), c.runs) << c.what;
  }
}

TEST_F(CatalogueRoutes, InstallRefusesBadRequestBodies) {
  struct Case {
    std::string body;
    std::string type;
    std::string message;
  };
  for (const Case& c : {
           // The quotes around the key names are expected with backslashes because the message
           // stands inside a JSON string in the body. The last body is complete and is refused for
           // its content type alone.
           Case{R"({"id": "a-app"})", "application/json", "key \\\"version\\\" not present"},
           Case{R"({"version": "1"})", "application/json", "key \\\"id\\\" not present"},
           Case{R"({"id": "a", "version": 1})", "application/json",
                "expected Text, encountered Number"},
           Case{"[]", "application/json", "expected Install New App Request, encountered Array"},
           Case{R"({"id": "a-app", "version": "1"})", "text/plain", "Non-JSON content type"},
       }) {
    Answer a = call("POST", "/v0/apps/install", c.body, c.type);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.body << " -> " << a.body;
  }
  // Checked once after the loop, so it covers all the cases: a refused body never gets as far as
  // the tool.
  EXPECT_TRUE(toolRuns().empty());
}

TEST_F(CatalogueRoutes, AppIdsCannotForgeLogLines) {
  // dump() escapes the control characters for transport and the server decodes them again, so the
  // id it logs holds a real newline, carriage return and byte 1.
  call("POST", "/v0/apps/install", json{{"id", "x\nFAKE line\r\x01"}, {"version", "1"}}.dump());
  auto info = logger_->messages(LogLevelKind::Info);
  ASSERT_FALSE(info.empty());
  // Each control character appears as visible text, so the id stays on one log line. This is the
  // last message because the id is not in the catalogue and the install goes no further.
  EXPECT_EQ(info.back(), "Preparing to install new application: x\\nFAKE line\\r\\x01");
}

}  // namespace
}  // namespace agent::apps::testing
