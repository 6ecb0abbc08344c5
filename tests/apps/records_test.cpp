/*
 * Pins the exact text that app records turn into and are read from: status times, catalogue JSON,
 * display strings and the install request. Values are built in place and passed straight to the
 * render, show and read functions, so no tool, registry or server takes part. JSON output is
 * mostly parsed again before its members are checked, while times and display strings are compared
 * character by character. The reader cases check the location of a failure as well as its message.
 */
#include "apps/records.hpp"

#include <gtest/gtest.h>

#include "apps/appmgr.hpp"
#include "apps/registry.hpp"
#include "domain/show.hpp"

namespace agent::apps {
namespace {

using std::chrono::nanoseconds;

// The third row is 999.9 ms past the second: rounding would carry it to 12:26:41.000, cutting
// leaves .999. The last row falls on a leap day and drops the digits after .123.
TEST(StatusTime, IsIsoUtcWithMillisecondsCutNotRounded) {
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  for (const Case& c :
       {Case{0, "1970-01-01T00:00:00.000Z"}, Case{1600000000000000000, "2020-09-13T12:26:40.000Z"},
        Case{1600000000999900000, "2020-09-13T12:26:40.999Z"},
        Case{951782400123456789, "2000-02-29T00:00:00.123Z"}}) {
    EXPECT_EQ(renderStatusTime(sys::WallTime{nanoseconds{c.ns}}), c.text);
  }
}

TEST(CatalogueRecords, LatestIsTheFirstListedVersionAndInstalledIsNullWhenAbsent) {
  // The version list is a head, 2.0.0, plus a tail of 1.0.0 and 3.0.0. The head is neither highest
  // nor last, so only its position can make it the latest.
  domain::StoreApp app{"x", "X", "s",
                       "l", "u", {{{2, 0, 0}, "b"}, {{{1, 0, 0}, "a"}, {{3, 0, 0}, "c"}}}};
  EXPECT_EQ(latestVersionText(app), "2.0.0");
  auto full =
      nlohmann::json::parse(renderAvailableAppFullRes(AvailableAppFullRes{{app, std::nullopt}}));
  // contains has to come first: operator[] on a non-const object inserts null for a missing key,
  // so an absent member would otherwise pass as null.
  EXPECT_TRUE(full.contains("versionInstalled") && full["versionInstalled"].is_null());
  EXPECT_EQ(full["versions"].size(), 3u);
  EXPECT_EQ(full["versions"][0]["version"], "2.0.0");
  EXPECT_EQ(renderAvailableAppsRes({}), "[]");
  auto list = nlohmann::json::parse(
      renderAvailableAppsRes(AvailableAppsRes{{{app, domain::AppVersion{1, 0, 0}}}}));
  EXPECT_EQ(list[0]["versionInstalled"], "1.0.0");
  // The list form leaves out the version history and the long description.
  EXPECT_FALSE(list[0].contains("versions") || list[0].contains("descriptionLong"));
}

// The display forms of the handlers' and clients' records: record syntax, tuples, Maybe, lists,
// and parentheses only as an argument.
TEST(RecordDisplayForms, RecordsTuplesAndOptionals) {
  const domain::StoreApp app{"x", "X", "s", "l", "u", {{{2, 0, 0}, "b\n"}, {}}};
  // Raw strings keep quotes and backslashes as displayed, so the real newline in the release notes
  // is expected as the two characters \n. The head of the version list comes before ":|" and its
  // empty tail after it.
  const std::string shownApp =
      R"(StoreApp {storeAppId = "x", storeAppTitle = "X", storeAppDescriptionShort = "s", )"
      R"(storeAppDescriptionLong = "l", storeAppIconUrl = "u", storeAppVersions = )"
      R"(StoreAppVersionInfo {storeAppVersionInfoVersion = 2.0.0, )"
      R"(storeAppVersionInfoReleaseNotes = "b\n"} :| []})";
  const domain::ServerApp server{"x", {1, 0, 0}, "t.onion", true};
  const std::string shownServer =
      R"(ServerApp {serverAppId = "x", serverAppVersionInstalled = 1.0.0, )"
      R"(serverAppTorService = "t.onion", serverAppIsConfigured = True})";
  const sys::WallTime at{nanoseconds{1600000000123000000}};
  struct Case {
    std::string shown, expected;
  };
  // Inside a tuple, Just 1.0.0 takes no parentheses. The time is shown with a space and "UTC",
  // unlike the ISO form used in JSON.
  for (const Case& c : std::vector<Case>{
           {domain::show(
                AvailableAppsRes{{{app, std::nullopt}, {app, domain::AppVersion{1, 0, 0}}}}),
            "AvailableAppsRes {availableApps = [(" + shownApp + ",Nothing),(" + shownApp +
                ",Just 1.0.0)]}"},
           {domain::show(AvailableAppsRes{}), "AvailableAppsRes {availableApps = []}"},
           {domain::show(InstalledAppRes{{app, server, domain::AppStatus::Dead, at}}),
            "InstalledAppRes {installedApp = (" + shownApp + "," + shownServer +
                ",Dead,2020-09-13 12:26:40.123 UTC)}"},
           {domain::show(InstallNewAppReq{"a\"b", ""}),
            R"(InstallNewAppReq {installNewAppId = "a\"b", installNewAppVersion = ""})"},
           {domain::show(RegistryRes{{app}}), "RegistryRes {registryApps = [" + shownApp + "]}"},
           {domain::show(InstalledApps{{{server, domain::AppStatus::Running}}}),
            "InstalledApps {installedApps = [(" + shownServer + ",Running)]}"},
       }) {
    EXPECT_EQ(c.shown, c.expected);
  }
  std::string argument;
  // showsPrec appends to the string it is given. At argument precedence the record is wrapped in
  // parentheses, which show leaves off at the top level.
  showsPrec(domain::kArgPrec, InstallNewAppReq{"a", "b"}, argument);
  EXPECT_EQ(argument, R"((InstallNewAppReq {installNewAppId = "a", installNewAppVersion = "b"}))");
}

TEST(InstallNewAppReq, ReadsIdThenVersionAsText) {
  auto read = [](const char* text) {
    return domain::runJsonReader(nlohmann::json::parse(text), parseInstallNewAppReq);
  };
  // The reader checks types, not meaning: an empty id and a version that doesn't parse as one are
  // accepted, and unknown members are ignored.
  auto ok = read(R"({"id": "", "version": "not a version", "extra": 1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (InstallNewAppReq{"", "not a version"}));
  struct Case {
    const char* text;
    std::string path;
    std::string message;
  };
  // The first row has a bad version too, yet the missing id is reported, because id is read first.
  // A missing key is located at its parent, "$", a wrong type at the member itself, "$.id".
  for (const Case& c :
       {Case{R"({"version": 1})", "$", "key \"id\" not present"},
        Case{R"({"id": 1, "version": 1})", "$.id", "expected Text, encountered Number"},
        Case{R"({"id": "a", "version": 1})", "$.version", "expected Text, encountered Number"},
        Case{"[]", "$", "expected Install New App Request, encountered Array"},
        Case{"null", "$", "expected Install New App Request, encountered Null"}}) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(domain::renderJsonPath(r.error().path), c.path) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace agent::apps
