#include "apps/appmgr.hpp"

#include <gtest/gtest.h>

#include "apps/yaml_json.hpp"
#include "domain/json_parse.hpp"
#include "domain/show.hpp"
#include "support/fake_runner.hpp"

namespace agent::apps {
namespace {

using agent::testing::FakeRunner;
using domain::AppMgrParseE;
using domain::AppStatus;
using domain::AppVersion;
using domain::QbError;
using domain::ServerApp;
using nlohmann::json;
using Args = std::vector<std::string>;

// The expected error as a whole value, so one comparison checks both the command label and the
// message.
QbError parseError(std::string_view label, std::string message) {
  return AppMgrParseE{std::string(label), std::move(message)};
}

TEST(AppMgrVersion, ReadsTheVersionOrGivesTheParseError) {
  struct Case {
    sys::ExitCode code;
    std::string out;
    std::optional<AppVersion> version;
    std::string message;  // of the AppMgrParseE when there is no version
  };
  for (const Case& c : {
           // Blanks around the numbers and a final newline are accepted. A nonzero exit code
           // decides first: "0.2.5" with code 1 is still an error, and only then does the message
           // carry the code. 0.70000.1 has the right shape and is refused all the same, so the
           // size of a part counts too.
           Case{0, "0.2.5\n", AppVersion{0, 2, 5}, ""},
           Case{0, " 1 . 2 . 3 ", AppVersion{1, 2, 3}, ""},
           Case{1, "0.2.5\n", std::nullopt, "Exit code: 1"},
           Case{-9, "", std::nullopt, "Exit code: -9"},
           Case{0, "0.2\n", std::nullopt, ""},
           Case{0, "0.2.5.1\n", std::nullopt, ""},
           Case{0, "v0.2.5\n", std::nullopt, ""},
           Case{0, "", std::nullopt, ""},
           Case{0, "0.70000.1", std::nullopt, ""},
       }) {
    FakeRunner runner;
    runner.answer(c.code, c.out);
    auto r = AppMgr(runner).getAppMgrVersion();
    ASSERT_EQ(runner.runs.size(), 1u);
    // The "status" kind hands the exit code back instead of throwing, which is what lets code 1
    // become the message "Exit code: 1".
    EXPECT_EQ(runner.runs[0].runner, "status");
    EXPECT_EQ(runner.runs[0].args, Args{"semver"});
    if (c.version) {
      ASSERT_TRUE(r.ok()) << c.out;
      EXPECT_EQ(*r, *c.version);
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      // The label reads "--version" although the argument sent is "semver"; it is part of the
      // error value and must stay in step with the reader.
      EXPECT_EQ(r.error(), parseError("--version", c.message)) << c.out;
    }
  }
}

TEST(AppMgrCommands, UseTheirExactArgumentVectorsAndRunners) {
  FakeRunner runner;
  AppMgr appmgr(runner);
  // The exit code is returned as it is, without an exception, even when it is not zero.
  runner.answer(3, "ignored output");
  EXPECT_EQ(appmgr.stopApp("my app"), 3);
  runner.answer(0);
  // An id that looks like an option is passed on unchanged, in the same place as any other id.
  EXPECT_EQ(appmgr.startApp("-x"), 0);
  runner.answer(2);
  EXPECT_EQ(appmgr.installApp({"bitcoind", "0.1.0"}), 2);
  // Nothing is queued for the two configure calls, so both rely on the runner's default answer,
  // exit code 0.
  EXPECT_EQ(appmgr.configureApp("a", std::nullopt), 0);
  EXPECT_EQ(appmgr.configureApp("a", json{{"k", "ü"}}), 0);
  runner.answer(127);
  EXPECT_EQ(appmgr.torRepair(), 127);

  ASSERT_EQ(runner.runs.size(), 6u);
  // Checks one recorded run. The index is added to the failure text because the six calls share
  // this code.
  auto expect = [&](std::size_t i, std::string runnerKind, Args args, std::string input) {
    EXPECT_EQ(runner.runs[i].runner, runnerKind) << i;
    EXPECT_EQ(runner.runs[i].args, args) << i;
    EXPECT_EQ(runner.runs[i].input, input) << i;
  };
  expect(0, "status", {"stop", "my app"}, "");
  expect(1, "status", {"start", "-x"}, "");
  expect(2, "status", {"install", "--no-cache", "bitcoind"}, "");  // the version goes nowhere
  // Without a config there is neither "--stdin" nor input; with one, the flag is added and the
  // config travels as YAML on standard input, not in the arguments.
  expect(3, "status", {"configure", "a"}, "");
  expect(4, "status", {"configure", "a", "--stdin"}, jsonToYaml(json{{"k", "ü"}}));
  expect(5, "shell", {"-c", "appmgr tor repair"}, "");
  // The comparison above uses jsonToYaml on both sides and would also pass if the letter were
  // escaped; this line proves that the tool gets the character itself.
  EXPECT_NE(runner.runs[4].input.find("ü"), std::string::npos);
}

TEST(AppMgrConfig, TakesSpecAndConfigFromTheFirstValue) {
  struct Case {
    std::string out;
    std::optional<json> result;
  };
  for (const Case& c : {
           // Only "spec" and "config" inside the outer "config" are kept, whatever their JSON
           // types. Reading stops after the first value, so the garbage behind it does no harm.
           // Both keys are required: {"config": {"spec": {}}} is refused, and so are the same keys
           // at the top level.
           Case{R"({"config": {"spec": {"a": 1}, "config": {"a": 2}, "other": 3}, "x": 1})",
                json::parse(R"({"spec": {"a": 1}, "config": {"a": 2}})")},
           Case{R"( {"config": {"spec": null, "config": []}})",
                json::parse(R"({"spec": null, "config": []})")},
           Case{"{\"config\": {\"spec\": 1, \"config\": 2}} trailing garbage {",
                json::parse(R"({"spec": 1, "config": 2})")},
           Case{R"({"spec": {}, "config": {}})", std::nullopt},
           Case{R"({"config": {"spec": {}}})", std::nullopt},
           Case{R"({"config": [1]})", std::nullopt},
           Case{"[]", std::nullopt},
           Case{"not json", std::nullopt},
           Case{"", std::nullopt},
       }) {
    FakeRunner runner;
    runner.answer(0, c.out);
    auto r = AppMgr(runner).getAppConfig("app");
    EXPECT_EQ(runner.runs[0].runner, "output");
    EXPECT_EQ(runner.runs[0].args, (Args{"info", "app", "-c", "--json"}));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.out;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error(), parseError("info -c --json", c.out));
    }
  }
  FakeRunner failing;
  // The output would read well, but the exit code is looked at first, so the call throws.
  failing.answer(1, R"({"config": {"spec": 1, "config": 2}})");
  EXPECT_THROW(AppMgr(failing).getAppConfig("app"), sys::CommandFailure);
}

// A runner whose output calls all end as runs with an oversized output.
class FloodingRunner : public FakeRunner {
 public:
  std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                        std::string_view input) override {
    // The base call comes first so that the run is recorded and takes its queued answer; a queued
    // nonzero code would therefore throw CommandFailure before the size matters.
    FakeRunner::runOutput(program, args, input);
    throw sys::OutputTooLarge(program, std::string(sys::kMaxCapturedOutput, '['), 400'000'000);
  }
};

// Output that is too deep, too large or merely long and wrong is the parse error of its command,
// quoting no more than the excerpt.
TEST(AppMgrOutput, DeepOrOversizedOutputIsAParseErrorWithAShortQuote) {
  const std::string deep =
      std::string(domain::kMaxJsonDepth + 1, '[') + std::string(domain::kMaxJsonDepth + 1, ']');
  const std::string deepConfig = R"({"config": {"spec": {}, "config": )" + deep + "}}";
  const std::string longGarbage(3 * domain::kQuotedExcerptBytes, '?');
  EXPECT_EQ(readInstalledAppsOutput(deep).error(), parseError("list --json", deep));
  EXPECT_EQ(readAppConfigOutput(deepConfig).error(), parseError("info -c --json", deepConfig));
  const QbError cut = parseError("list --json", domain::quotedExcerpt(longGarbage));
  EXPECT_EQ(readInstalledAppsOutput(longGarbage).error(), cut);
  // Just within the depth limit the config still reads.
  const std::string fits =
      std::string(domain::kMaxJsonDepth - 2, '[') + std::string(domain::kMaxJsonDepth - 2, ']');
  EXPECT_TRUE(readAppConfigOutput(R"({"config": {"spec": {}, "config": )" + fits + "}}"));

  const std::string excerpt =
      std::string(domain::kQuotedExcerptBytes, '[') + "... (400000000 bytes in all)";
  FloodingRunner runner;
  EXPECT_EQ(AppMgr(runner).getInstalledApps().error(), parseError("list --json", excerpt));
  EXPECT_EQ(AppMgr(runner).getAppConfig("a").error(), parseError("info -c --json", excerpt));

  sys::StatusResult tooLong{0, "1.2.3", "", true};
  EXPECT_EQ(readVersionOutput(tooLong).error(), parseError("--version", ""));
}

// The unknown key "extra" is ignored, and an empty tor_address is a valid value.
constexpr const char* kTwoApps = R"({
  "bitcoind": {"version": "0.18.1", "status": "RUNNING", "tor_address": "abc.onion",
               "configured": true, "extra": [1]},
  "lnd": {"version": "0.7.0", "status": "STOPPED", "tor_address": "", "configured": false}
})";

TEST(InstalledAppList, DecodesEveryAppOrRefusesTheWholeList) {
  auto ok = readInstalledAppsOutput(kTwoApps);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->installedApps,
            (std::vector<InstalledApp>{
                {ServerApp{"bitcoind", {0, 18, 1}, "abc.onion", true}, AppStatus::Running},
                {ServerApp{"lnd", {0, 7, 0}, "", false}, AppStatus::Stopped}}));

  for (const std::string& out : std::vector<std::string>{"{}", "{}\n", " \n\t{} \r\n"}) {
    auto r = readInstalledAppsOutput(out);
    ASSERT_TRUE(r.ok()) << out;
    EXPECT_TRUE(r->installedApps.empty());
  }

  // Three of the four required fields, without braces, so that a case can add "configured", give
  // it a wrong type or leave it out.
  const std::string rec = R"("version": "1.0.0", "status": "RUNNING", "tor_address": "t")";
  // Unlike the config reader, this one accepts nothing but blanks after the object, so "{} x"
  // fails. The status is matched by exact case, and in the last case one bad record discards the
  // good one beside it.
  for (
      const std::string& out : std::vector<std::string>{
          std::string(""),
          std::string("{} x"),
          std::string("{}{}"),
          std::string("[]"),
          std::string("{\"a\": 1}"),
          "{\"a\": {" + rec + "}}",  // no "configured"
          "{\"a\": {" + rec + ", \"configured\": \"yes\"}}",
          R"({"a": {"version": "1.0", "status": "RUNNING", "tor_address": "t", "configured": true}})",
          R"({"a": {"version": "1.0.0", "status": "running", "tor_address": "t", "configured": true}})",
          R"({"a": {"version": "1.0.0", "status": "PAUSED", "tor_address": "t", "configured": true}})",
          R"({"a": {"version": "1.0.0", "status": "RUNNING", "tor_address": null, "configured": true}})",
          "{\"good\": {" + rec + ", \"configured\": true}, \"bad\": {" + rec + "}}",
      }) {
    auto r = readInstalledAppsOutput(out);
    ASSERT_FALSE(r.ok()) << out;
    EXPECT_EQ(r.error(), parseError("list --json", out));  // the whole output, no description
  }
}

TEST(InstalledAppList, LooksUpOneAppByExactId) {
  FakeRunner runner;
  AppMgr appmgr(runner);
  runner.answer(0, kTwoApps);
  auto found = appmgr.getInstalledApp("lnd");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first.serverAppId, "lnd");
  EXPECT_EQ(runner.runs[0].runner, "output");
  EXPECT_EQ(runner.runs[0].args, (Args{"list", "-s", "--json"}));

  runner.answer(0, kTwoApps);
  auto missing = appmgr.getInstalledApp("Bitcoind");
  ASSERT_TRUE(missing.ok());
  // An unknown id is a successful answer without a value, which keeps it apart from the unreadable
  // list below.
  EXPECT_FALSE(missing->has_value());

  runner.answer(0, "garbage");
  EXPECT_FALSE(appmgr.getInstalledApp("lnd").ok());

  runner.answer(1, kTwoApps);
  EXPECT_THROW(appmgr.getInstalledApp("lnd"), sys::CommandFailure);
}

}  // namespace
}  // namespace agent::apps
