/*
 * Runs the start-up sequence against a fake that does no real work and writes progress lines and
 * steps into one event list. The tests set up the fake first, with failing internet checks, queued
 * version results or a step that throws, then call runStartup and compare the list, or a slice of
 * it, with the expected text. Bracketed events come from steps and the others from progress lines.
 * The command line checks at the top are separate and need no fake.
 */
#include "daemon/app_main.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent::daemon {
namespace {

// Dereferences the parser's result unchecked, so the text must be a valid specification such as
// ">=0.2.0".
domain::AppVersionSpecification spec(std::string_view text) {
  return *domain::appVersionSpecificationParser(text);
}

TEST(CommandLine, SoftResetOnlyWhenItIsTheOnlyArgument) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(isSoftReset(Args{"--soft-reset"}));
  EXPECT_FALSE(isSoftReset(Args{}));
  EXPECT_FALSE(isSoftReset(Args{"--soft-reset", "extra.yml"}));
  // The flag given twice counts as two arguments, so it does not ask for a soft reset.
  EXPECT_FALSE(isSoftReset(Args{"--soft-reset", "--soft-reset"}));
  EXPECT_EQ(settingsFileArgs(Args{"--soft-reset"}), Args{});
  // The flag is stripped wherever it stands, even where isSoftReset would say no, and the other
  // arguments keep their order.
  EXPECT_EQ(settingsFileArgs(Args{"a.yml", "--soft-reset", "b.yml"}), (Args{"a.yml", "b.yml"}));
}

// Records steps and lines in one list, so the tests see their order.
struct FakeStartup : StartupSteps, device::ProgressLines {
  std::vector<std::string> events;
  int internetFailures = 0;
  // One result for each call of appMgrVersion, taken from the front. A test whose start-up reads
  // the version twice must queue two, because front() on an empty deque is undefined behaviour.
  std::deque<domain::Result<domain::AppVersion, std::string>> versions;
  bool selfUpdateThrows = false;
  // The version in this name is the one the migration starts from, as in "[migrate 0.0.0 ->
  // 1.0.0]".
  std::vector<std::string> names{"quobel_agent-0.0.0.sqlite3"};
  bool migrationThrows = false;

  void line(std::string_view text) override { events.push_back(std::string(text)); }
  void softReset() override { events.push_back("[soft reset]"); }
  bool checkInternet() override {
    events.push_back("[internet?]");
    // Compares the value from before the decrement. Starting at 1, the first check sees 1 and
    // fails, and the second sees 0 and succeeds; later checks see negative numbers and succeed
    // too.
    return internetFailures-- <= 0;
  }
  void pause(std::chrono::milliseconds d) override {
    events.push_back("[pause " + std::to_string(d.count()) + "]");
  }
  domain::Result<domain::AppVersion, std::string> appMgrVersion() override {
    events.push_back("[appmgr semver]");
    auto v = versions.front();
    versions.pop_front();
    return v;
  }
  void selfUpdateAppMgr(const domain::AppVersionSpecification& s) override {
    // Recorded before the throw, so a failed self-update is still visible as the last event.
    events.push_back("[appmgr self-update " + domain::renderAppVersionSpecification(s) + "]");
    if (selfUpdateThrows) {
      throw std::runtime_error("appmgr self-update exited with 1");
    }
  }
  void torRepair() override { events.push_back("[tor repair]"); }
  void setupSsl() override { events.push_back("[ssl]"); }
  std::vector<std::string> workingDirectoryNames() override { return names; }
  void runMigrations(const domain::AppVersion& from, const domain::AppVersion& to) override {
    events.push_back("[migrate " + domain::renderAppVersion(from) + " -> " +
                     domain::renderAppVersion(to) + "]");
    if (migrationThrows) {
      throw std::runtime_error("No path of migrations");
    }
  }
  // Only records the call; names keeps the old file name.
  void renameFile(const std::string& from, const std::string& to) override {
    events.push_back("[rename " + from + " " + to + "]");
  }
  void startWebServer() override { events.push_back("[web server thread]"); }
  void publishZeroConf() override { events.push_back("[zeroconf]"); }
  void runSelfUpdateDaemon() override { events.push_back("[daemon]"); }
};

// The agent version equals the one in the fake's file name, and 0.2.5, which most tests queue,
// satisfies >=0.0.0. A start-up with these options therefore needs neither a self-update nor a
// rename, and a test changes just the option it is about.
StartupOptions defaults() {
  return StartupOptions{false, false, spec(">=0.0.0"), domain::AppVersion{0, 0, 0}};
}

TEST(Startup, LinesAndStepsInOrder) {
  FakeStartup f;
  f.versions.push_back(domain::AppVersion{0, 2, 5});
  runStartup(f, f, defaults());
  // The whole list is compared, so an added, missing or moved line fails the test. The migration
  // step is called even from 0.0.0 to 0.0.0, but no rename follows because the file already
  // carries the agent's version.
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          "Spinning up application with disabled request authorization: False",
                          "Connecting to Internet",
                          "[internet?]",
                          "Internet Connected",
                          "Checking AppMgr version",
                          "[appmgr semver]",
                          "AppMgr version valid",
                          "Setting up Tor",
                          "[tor repair]",
                          "Tor Setup Complete",
                          "Setting up SSL",
                          "[ssl]",
                          "SSL Setup Complete",
                          "Executing migrations",
                          "[migrate 0.0.0 -> 0.0.0]",
                          "Migrations complete",
                          "Starting web server",
                          "[web server thread]",
                          "Web server running",
                          "Broadcasting ZeroConf",
                          "[zeroconf]",
                          "ZeroConf Broadcasting",
                          "Kicking off self-updater daemon",
                          "[daemon]",
                      }));
}

// Returns the events strictly between the two markers. The search for the end marker starts at the
// first one, so an earlier match is ignored. The result is empty when nothing lies between them
// and also when a marker is missing; the check comes before b + 1, which would be invalid on the
// end iterator.
std::vector<std::string> between(const std::vector<std::string>& events, std::string_view from,
                                 std::string_view to) {
  auto b = std::find(events.begin(), events.end(), from);
  auto e = std::find(b, events.end(), to);
  return b == events.end() || e == events.end() ? std::vector<std::string>{}
                                                : std::vector<std::string>(b + 1, e);
}

TEST(Startup, SoftResetAndDisabledAuthorization) {
  FakeStartup f;
  f.versions.push_back(domain::AppVersion{0, 2, 5});
  auto o = defaults();
  o.softReset = true;
  o.disableAuth = true;
  runStartup(f, f, o);
  EXPECT_EQ(f.events[0], "Spinning up application with disabled request authorization: True");
  // The reset comes after the opening line and before the first internet check.
  EXPECT_EQ(f.events[1], "[soft reset]");
  EXPECT_EQ(f.events[2], "Connecting to Internet");
}

TEST(Startup, InternetIsRetriedEverySecond) {
  FakeStartup f;
  f.internetFailures = 3;
  f.versions.push_back(domain::AppVersion{0, 2, 5});
  runStartup(f, f, defaults());
  // Three failures give four checks and three pauses of 1000 ms, with no pause after the check
  // that succeeds. The fake's pause only records, so the test does not sleep.
  EXPECT_EQ(between(f.events, "Connecting to Internet", "Internet Connected"),
            (std::vector<std::string>{"[internet?]", "[pause 1000]", "[internet?]", "[pause 1000]",
                                      "[internet?]", "[pause 1000]", "[internet?]"}));
}

TEST(Startup, AppMgrCheck) {
  using V = domain::Result<domain::AppVersion, std::string>;
  struct Case {
    std::string name;
    std::vector<V> versions;
    std::vector<std::string> expected;
  };
  // Each case queues exactly two versions, one for the read before the self-update and one for the
  // read after it. In the first case both are 0.1.0, which does not satisfy >=0.2.0, and start-up
  // still goes on.
  const std::vector<Case> cases = {
      {"too old: self-update, read again, not compared again",
       {domain::AppVersion{0, 1, 0}, domain::AppVersion{0, 1, 0}},
       {"[appmgr semver]", "[appmgr self-update >=0.2.0]", "[appmgr semver]"}},
      {"unreadable: self-update, then readable",
       {domain::failure(std::string("(AppMgrParseE \"semver\" \"x\")")),
        domain::AppVersion{0, 2, 0}},
       {"[appmgr semver]", "[appmgr self-update >=0.2.0]", "[appmgr semver]"}},
      {"unreadable twice: the error is logged and start-up goes on",
       {domain::failure(std::string("e1")), domain::failure(std::string("AppMgrE \"semver\" 1"))},
       {"[appmgr semver]", "[appmgr self-update >=0.2.0]", "[appmgr semver]",
        "TODO retry loop. Oh god no: AppMgrE \"semver\" 1"}},
  };
  for (const auto& c : cases) {
    FakeStartup f;
    f.versions.assign(c.versions.begin(), c.versions.end());
    auto o = defaults();
    o.appMgrVersionSpec = spec(">=0.2.0");
    runStartup(f, f, o);
    // The expected slices are not empty, so a match also proves that "AppMgr version valid" was
    // reached: between returns nothing without its end marker.
    EXPECT_EQ(between(f.events, "Checking AppMgr version", "AppMgr version valid"), c.expected)
        << c.name;
  }

  FakeStartup failing;
  // One version is enough here, because the throwing self-update ends start-up before a second
  // read.
  failing.versions.push_back(domain::AppVersion{0, 1, 0});
  failing.selfUpdateThrows = true;
  auto o = defaults();
  o.appMgrVersionSpec = spec(">=0.2.0");
  EXPECT_THROW(runStartup(failing, failing, o), std::runtime_error);
  EXPECT_EQ(failing.events.back(), "[appmgr self-update >=0.2.0]");
}

TEST(Startup, MigrationsStep) {
  {
    FakeStartup f;  // a new agent version migrates and renames the file after itself
    f.versions.push_back(domain::AppVersion{0, 2, 5});
    auto o = defaults();
    // Differs from the 0.0.0 in the file name, which is what brings on the rename. The rename
    // comes after the migration.
    o.agentVersion = {1, 0, 0};
    runStartup(f, f, o);
    EXPECT_EQ(between(f.events, "Executing migrations", "Migrations complete"),
              (std::vector<std::string>{
                  "[migrate 0.0.0 -> 1.0.0]",
                  "[rename quobel_agent-0.0.0.sqlite3 quobel_agent-1.0.0.sqlite3]"}));
  }
  {
    FakeStartup f;  // two candidate files: nothing is migrated, start-up goes on
    f.versions.push_back(domain::AppVersion{0, 2, 5});
    f.names = {"a-0.0.0.sqlite3", "b-0.0.0.sqlite3"};
    runStartup(f, f, defaults());
    EXPECT_EQ(between(f.events, "Executing migrations", "Migrations complete"),
              std::vector<std::string>{});
  }
  {
    FakeStartup f;  // a failing migration ends start-up before the server starts
    f.versions.push_back(domain::AppVersion{0, 2, 5});
    f.migrationThrows = true;
    EXPECT_THROW(runStartup(f, f, defaults()), std::runtime_error);
    // The fake records the migration before it throws. As the last event it shows that neither
    // "Migrations complete" nor the web server step was reached.
    EXPECT_EQ(f.events.back(), "[migrate 0.0.0 -> 0.0.0]");
  }
}

}  // namespace
}  // namespace agent::daemon
