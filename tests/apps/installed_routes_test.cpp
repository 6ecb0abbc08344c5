// The installed-app routes (list, start, stop, configuration) end to end.
#include "route_fixture.hpp"

namespace agent::apps::testing {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

const std::string kCatalogue = R"(
bitcoind:
  title: Bitcoin Core
  description: {short: Full node, long: A full Bitcoin node}
  icon-type: png
  version-info:
    - {version: 0.18.1, release-notes: latest first}
    - {version: 0.19.0, release-notes: listed second}
lnd:
  title: LND
  description: {short: Lightning, long: Lightning daemon}
  icon-type: svg
  version-info: [{version: 0.7.0, release-notes: "r"}]
)";

// Builds one entry of the tool's app table. Address, config and spec are fixed because the list
// and config routes compare them literally; callers vary the status, the configured flag and the
// version.
json app(std::string status, bool configured = true, std::string version = "0.18.1") {
  return {{"version", version},       {"status", status},         {"tor_address", "abc.onion"},
          {"configured", configured}, {"config", {{"rpc", "x"}}}, {"spec", {{"rpc", "string"}}}};
}

// Starts with no apps, then a good join of two, then joins that must fail as a whole. The
// registry's request log runs through the test, so its counts build on one another.
TEST_F(AppRoutes, InstalledListJoinsToolAndCatalogue) {
  appmgr_.apps(json::object());
  Answer empty = call("GET", "/v0/apps/installed");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(empty.body, "[]");
  EXPECT_TRUE(registry_.requests().empty());  // no app, no catalogue fetch

  registry_.serve("apps", kCatalogue);
  appmgr_.apps({{"bitcoind", app("RUNNING")}, {"lnd", app("STOPPED", false, "0.7.0")}});
  Answer list = call("GET", "/v0/apps/installed");
  ASSERT_EQ(list.status, 200) << list.body;
  // The port belongs to the running test registry, so the expected icon URLs can't be plain
  // constants.
  std::string icons = "https://localhost:" + std::to_string(registry_.port()) + "/icons/";
  // The raw literal is closed and reopened around icons to splice the URL in. Both sides are
  // parsed JSON, so spacing and member order inside an object don't matter, while the order of the
  // two apps does. Both entries expect one fixed statusAt, which therefore can't come from the
  // real clock.
  EXPECT_EQ(list.json(), json::parse(R"([
    {"id": "bitcoind", "title": "Bitcoin Core", "versionLatest": "0.18.1",
     "versionInstalled": "0.18.1", "iconURL": ")" +
                                     icons + R"(bitcoind.png",
     "torAddress": "abc.onion", "status": "RUNNING", "statusAt": "2021-03-04T05:06:07.008Z"},
    {"id": "lnd", "title": "LND", "versionLatest": "0.7.0", "versionInstalled": "0.7.0",
     "iconURL": ")" + icons + R"(lnd.svg", "torAddress": "abc.onion", "status": "STOPPED",
     "statusAt": "2021-03-04T05:06:07.008Z"}])"));
  EXPECT_EQ(registry_.requests().size(), 1u);  // one catalogue fetch for all installed apps
  EXPECT_EQ(toolRuns().back(), (Argv{"list", "-s", "--json"}));

  // An installed app the catalogue does not know, or a catalogue of the wrong shape, spoils the
  // whole answer.
  struct Case {
    std::string what;
    json apps;
    std::string catalogue;
  };
  // The unknown app is tried in first and second place, so that neither position lets a partial
  // list through. In the last case both installed apps are known, yet the unrelated member "other:
  // 1" still spoils the answer.
  for (const Case& c : {
           Case{"the second app missing",
                {{"bitcoind", app("RUNNING")}, {"zzz", app("RUNNING")}},
                kCatalogue},
           Case{"the first app missing",
                {{"aaa", app("RUNNING")}, {"bitcoind", app("RUNNING")}},
                kCatalogue},
           Case{"a member of the wrong shape",
                {{"bitcoind", app("RUNNING")}, {"lnd", app("RUNNING")}},
                kCatalogue + "other: 1\n"},
       }) {
    registry_.serve("apps", c.catalogue);
    appmgr_.apps(c.apps);
    // The log keeps growing across the cases, so the fetch is counted as a difference: exactly one
    // per request, with no second try after a bad catalogue.
    std::size_t fetches = registry_.requests().size();
    Answer invalid = call("GET", "/v0/apps/installed");
    EXPECT_EQ(invalid.status, 500) << c.what;
    EXPECT_EQ(invalid.contentType, "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(invalid.body, "Invalid Installed App") << c.what;
    EXPECT_EQ(registry_.requests().size(), fetches + 1) << c.what;
  }
}

TEST_F(AppRoutes, InstalledListReportsUnreadableToolOutput) {
  // Bytes that are not UTF-8 arrive as U+FFFD in a valid JSON answer.
  appmgr_.faults({{"list", {{"stdout_hex", "7b20ff7d"}}}});
  Answer bad = call("GET", "/v0/apps/installed");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.contentType, "application/json; charset=utf-8");
  // The message names the command without the -s that the real argument list carries. The bytes EF
  // BF BD are the UTF-8 form of U+FFFD.
  EXPECT_EQ(bad.json(), (json{{"code", "APPMGR_ERROR"},
                              {"message",
                               "\"appmgr list --json\" yielded an unparseable result: "
                               "{ \xEF\xBF\xBD}"}}));

  // A failing list command is not an agent error: the web layer's 500.
  appmgr_.faults({{"list", {{"exit", 1}, {"stdout", "{}"}}}});
  // The output "{}" would read as an empty list and give 200, so a 500 here shows that the exit
  // status counts even when the output is readable.
  Answer failed = call("GET", "/v0/apps/installed");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("APPMGR_ERROR"), std::string::npos);

  // The server lives on after a tool that dies by a signal.
  appmgr_.faults({{"list", {{"signal", 9}}}});
  EXPECT_EQ(call("GET", "/v0/apps/installed").status, 500);
  // A fault stays in force until it is replaced, so it is cleared before asking whether the server
  // still answers normally.
  appmgr_.faults(json::object());
  appmgr_.apps(json::object());
  EXPECT_EQ(call("GET", "/v0/apps/installed").status, 200);
}

// Each row sets one app state, posts one action, and checks the HTTP answer, the number of tool
// runs and the state left behind.
TEST_F(AppRoutes, StartAndStopFollowTheStatusTable) {
  struct Case {
    std::string action;
    std::string status;
    bool configured;
    int httpStatus;
    std::string code;  // the error code, empty when the tool runs
  };
  // An app already in the wanted state gives 304. REMOVING and DEAD share an error code but differ
  // in HTTP status, 403 against 500. Only start looks at the configured flag: stopping an
  // unconfigured RUNNING app gives 200.
  for (const Case& c : {
           Case{"start", "STOPPED", true, 200, ""},
           Case{"start", "RUNNING", true, 304, ""},
           Case{"start", "RESTARTING", true, 304, ""},
           Case{"start", "REMOVING", true, 403, "APP_ACTION_FORBIDDEN"},
           Case{"start", "DEAD", true, 500, "APP_ACTION_FORBIDDEN"},
           Case{"start", "RUNNING", false, 403, "APP_NOT_CONFIGURED"},  // configured comes first
           Case{"stop", "RUNNING", false, 200, ""},
           Case{"stop", "RESTARTING", true, 200, ""},
           Case{"stop", "STOPPED", true, 304, ""},
           Case{"stop", "REMOVING", true, 403, "APP_ACTION_FORBIDDEN"},
           Case{"stop", "DEAD", true, 500, "APP_ACTION_FORBIDDEN"},
       }) {
    std::string what = c.action + " " + c.status + (c.configured ? "" : " unconfigured");
    // The space in the id checks that %20 in the path is decoded and that the tool gets the id as
    // one argument, not two.
    appmgr_.apps({{"my app", app(c.status, c.configured)}});
    std::size_t before = toolRuns().size();
    Answer a = call("POST", "/v0/apps/installed/my%20app/" + c.action);
    EXPECT_EQ(a.status, c.httpStatus) << what;
    auto runs = toolRuns();
    // An allowed action adds two runs to the log, and the last of them is the action itself. The
    // count is taken relative to before because the log spans the whole table.
    bool ran = runs.size() == before + 2;
    bool allowed = c.httpStatus == 200;
    EXPECT_EQ(ran, allowed) << what;
    if (allowed) {
      EXPECT_EQ(a.body, "") << what;
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << what;
      EXPECT_EQ(runs.back(), (Argv{c.action, "my app"})) << what;
      // Reading the state back from the tool shows that the action took effect, not just that the
      // answer claimed so.
      EXPECT_EQ(appmgr_.apps()["my app"]["status"], c.action == "start" ? "RUNNING" : "STOPPED");
    } else if (c.httpStatus == 304) {
      EXPECT_EQ(a.body, "") << what;
    } else {
      EXPECT_EQ(a.json()["code"], c.code) << what << a.body;
    }
  }
}

// The two routes report a missing app differently: start with a JSON error object, stop with plain
// text.
TEST_F(AppRoutes, StartAndStopOfMissingAppsAndFailingTool) {
  appmgr_.apps({{"lnd", app("STOPPED")}});
  // The installed id is "lnd", so "LND" is missing only because ids are compared with regard to
  // case.
  Answer start = call("POST", "/v0/apps/installed/LND/start");
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(start.json(),
            (json{{"code", "APP_NOT_INSTALLED"}, {"message", "LND is not installed"}}));
  Answer stop = call("POST", "/v0/apps/installed/LND/stop");
  EXPECT_EQ(stop.status, 404);
  EXPECT_EQ(stop.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(stop.body, "LND is not installed");

  // The fault touches just the start command, and lnd is installed and STOPPED, so the request
  // gets past the checks and fails in the action itself.
  appmgr_.faults({{"start", {{"exit", 1}}}});
  Answer failed = call("POST", "/v0/apps/installed/lnd/start");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["code"], "APPMGR_ERROR");
}

TEST_F(AppRoutes, AppConfigReadsAndWritesThroughTheTool) {
  appmgr_.apps({{"lnd", app("RUNNING")}});
  Answer got = call("GET", "/v0/apps/installed/lnd/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/json; charset=utf-8");
  // The whole object is compared, so a version or status leaking into the answer would fail here.
  EXPECT_EQ(got.json(), (json{{"spec", {{"rpc", "string"}}}, {"config", {{"rpc", "x"}}}}));
  EXPECT_EQ(toolRuns().back(), (Argv{"info", "lnd", "-c", "--json"}));

  // The tool receives YAML that a YAML 1.1 reader reads back as exactly the JSON sent.
  const json config = json::parse(R"({"flag": "true", "port": "123", "date": "2020-01-01",
      "real": true, "n": 8333, "none": null, "list": ["yes", 1.5, {}], "name": "Grüße"})");
  // Unquoted, YAML 1.1 would turn "true" and "yes" into booleans, "123" into a number and
  // "2020-01-01" into a date. The config sent above mixes such strings with real values of those
  // kinds. A charset parameter after the media type must not get the body refused.
  for (const std::string type : {"application/json", "application/json; charset=utf-8"}) {
    Answer patched = call("PATCH", "/v0/apps/installed/lnd/config", config.dump(), type);
    EXPECT_EQ(patched.status, 200) << type << patched.body;
    EXPECT_EQ(patched.body, "");
    EXPECT_EQ(appmgr_.apps()["lnd"]["config"], config);
    // The configuration travels over standard input, so it doesn't show among the arguments.
    EXPECT_EQ(toolRuns().back(), (Argv{"configure", "lnd", "--stdin"}));
  }
  // The route doesn't insist on an object: null and an empty list are stored as sent.
  for (const std::string value : {"null", "[]"}) {
    EXPECT_EQ(call("PATCH", "/v0/apps/installed/lnd/config", value).status, 200);
    EXPECT_EQ(appmgr_.apps()["lnd"]["config"], json::parse(value));
  }

  std::size_t runs = toolRuns().size();
  // The media type is matched with regard to case, so "Application/JSON" is refused just like
  // "text/json".
  for (const std::string type : {"text/json", "Application/JSON"}) {
    Answer refused = call("PATCH", "/v0/apps/installed/lnd/config", "{}", type);
    EXPECT_EQ(refused.status, 400) << type;
    // The quote is searched for with a backslash before it because the refusal stands inside a
    // JSON string, where quotes are escaped.
    EXPECT_NE(refused.body.find("Non-JSON content type: Just \\\"" + type), std::string::npos)
        << refused.body;
  }
  EXPECT_EQ(call("PATCH", "/v0/apps/installed/lnd/config", "{oops").status, 400);
  EXPECT_EQ(toolRuns().size(), runs);  // a refused body never reaches the tool
}

TEST_F(AppRoutes, AppConfigFailuresOfTheTool) {
  appmgr_.apps(json::object());
  // The tool decides about unknown apps: "info" fails (web layer 500), "configure" gives AppMgrE.
  EXPECT_EQ(call("GET", "/v0/apps/installed/nope/config").status, 500);
  Answer patch = call("PATCH", "/v0/apps/installed/nope/config", "{}");
  EXPECT_EQ(patch.status, 500);
  EXPECT_EQ(patch.json()["code"], "APPMGR_ERROR");
  // The last run is configure itself, so the id did reach the tool and the refusal is the tool's
  // own.
  EXPECT_EQ(toolRuns().back(), (Argv{"configure", "nope", "--stdin"}));

  // This output is valid JSON but is still reported as unparseable, so the word covers content the
  // reader rejects as well as broken syntax. The message leaves out the app id.
  appmgr_.faults({{"info", {{"stdout", "{\"spec\": {}, \"config\": {}}"}}}});
  Answer unparsable = call("GET", "/v0/apps/installed/nope/config");
  EXPECT_EQ(unparsable.status, 500);
  EXPECT_EQ(
      unparsable.json()["message"],
      "\"appmgr info -c --json\" yielded an unparseable result: {\"spec\": {}, \"config\": {}}");
}

TEST_F(AppRoutes, ConfigRoutesKeepOptionLikeIdsOffTheCommandLine) {
  std::size_t runs = toolRuns().size();
  struct Case {
    std::string piece;  // as sent in the path
    std::string id;     // as decoded
  };
  // Dashes could pass for options, and the others decode to a slash, a newline and a control byte.
  // In "\x01x" the hex escape ends before the x, which is no hex digit.
  for (const Case& c : {Case{"-rf", "-rf"}, Case{"--help", "--help"}, Case{"a%2Fb", "a/b"},
                        Case{"a%0Ab", "a\nb"}, Case{"%01x", "\x01x"}}) {
    for (const std::string method : {"GET", "PATCH"}) {
      Answer a = method == "GET" ? call("GET", "/v0/apps/installed/" + c.piece + "/config")
                                 : call("PATCH", "/v0/apps/installed/" + c.piece + "/config", "{}");
      EXPECT_EQ(a.status, 404) << method << " " << c.piece;
      EXPECT_EQ(a.json(),
                (json{{"code", "APP_NOT_INSTALLED"}, {"message", c.id + " is not installed"}}))
          << a.body;
    }
  }
  // Checked once after ten requests, five ids by two methods: none of them started the tool.
  EXPECT_EQ(toolRuns().size(), runs);
}

TEST_F(AppRoutes, OwnerKeyIsRequiredUnlessAuthIsDisabled) {
  // Starts the server with the owner key required; the calls below carry no key.
  start(false);
  appmgr_.apps({{"lnd", app("STOPPED")}});
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // These are ordinary requests to existing routes, with a body where one is needed, so the
  // missing key is what gets them refused. The available and install routes are covered too.
  for (const Case& c :
       {Case{"GET", "/v0/apps/installed", {}}, Case{"POST", "/v0/apps/installed/lnd/start", {}},
        Case{"POST", "/v0/apps/installed/lnd/stop", {}},
        Case{"GET", "/v0/apps/installed/lnd/config", {}},
        Case{"PATCH", "/v0/apps/installed/lnd/config", "{}"}, Case{"GET", "/v0/apps/available", {}},
        Case{"POST", "/v0/apps/install", R"({"id": "lnd", "version": "1"})"}}) {
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 401) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  }
  // The refusal must come before any work: no tool run, no registry fetch, and the app still
  // STOPPED.
  EXPECT_TRUE(toolRuns().empty());
  EXPECT_TRUE(registry_.requests().empty());
  EXPECT_EQ(appmgr_.apps()["lnd"]["status"], "STOPPED");
}

}  // namespace
}  // namespace agent::apps::testing
