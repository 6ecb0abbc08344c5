#include "domain/app.hpp"

#include <gtest/gtest.h>

namespace agent::domain {
namespace {

using nlohmann::json;

StoreAppVersionInfo info(AppVersion v, std::string notes) { return {v, std::move(notes)}; }

TEST(StoreAppVersionInfo, ReaderFailsOnTheFirstWrongMember) {
  struct Case {
    std::string doc;
    std::optional<StoreAppVersionInfo> want;
    // Compared whole, path and message. A missing key is reported with an empty path, since the
    // enclosing object is what fails, while a wrong value is reported under its own key.
    JsonFailure failure;
  };
  using S = std::string;
  // The version is examined before the notes: with "1.0" and null notes together, only the version
  // is reported. Extra members are ignored, so releaseNotes neither replaces release-notes nor
  // disturbs it.
  const Case cases[] = {
      {R"({"version": "0.1.0", "release-notes": "first", "releaseNotes": "x"})",
       info({0, 1, 0}, "first"),
       {}},
      {R"({"version": "0.1.0", "release-notes": ""})", info({0, 1, 0}, ""), {}},
      {R"({})", {}, {{}, R"(key "version" not present)"}},
      {R"({"release-notes": 3})", {}, {{}, R"(key "version" not present)"}},
      {R"({"version": "0.1.0"})", {}, {{}, R"(key "release-notes" not present)"}},
      {R"({"version":"1.2.3","releaseNotes":"x"})", {}, {{}, R"(key "release-notes" not present)"}},
      {R"({"version": 1, "release-notes": "x"})",
       {},
       {{S("version")}, "expected app version, encountered Number"}},
      {R"({"version": "1.0", "release-notes": null})", {}, {{S("version")}, "unknown versioning"}},
      {R"({"version": "0.1.0", "release-notes": null})",
       {},
       {{S("release-notes")}, "expected Text, encountered Null"}},
      {R"([])", {}, {{}, "expected Store App Version Info, encountered Array"}},
      {R"("x")", {}, {{}, "expected Store App Version Info, encountered String"}},
  };
  for (const auto& c : cases) {
    const auto r = runJsonReader(json::parse(c.doc), parseStoreAppVersionInfo);
    if (c.want) {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.failure) << c.doc << " gave " << renderJsonFailure(r.error());
    }
  }
}

TEST(StoreAppVersionInfo, ListReader) {
  auto read = [](std::string_view doc) {
    return runJsonReader(json::parse(doc), parseStoreAppVersionInfoList);
  };
  EXPECT_TRUE(read("[]")->empty());
  EXPECT_EQ(*read(R"([{"version":"1.0.0","release-notes":"a"},
                      {"version":"0.9.0","release-notes":"b"}])"),
            (std::vector{info({1, 0, 0}, "a"), info({0, 9, 0}, "b")}));
  // Indexes count from zero, so the 7 in second place is reported at $[1].
  EXPECT_EQ(renderJsonFailure(read(R"([{"version":"1.0.0","release-notes":"a"}, 7])").error()),
            "Error in $[1]: expected Store App Version Info, encountered Number");
  // The first failing element ends the reading; element 1 is never examined.
  EXPECT_EQ(renderJsonFailure(read(R"([{"version": "1.0.0"}, 7])").error()),
            R"(Error in $[0]: key "release-notes" not present)");
  EXPECT_EQ(read(R"({"version":"1.0.0","release-notes":"a"})").error().message,
            "expected [a], encountered Object");
}

TEST(StoreAppVersionInfo, WriterDisplayAndOrder) {
  const auto x = info({1, 2, 3}, "");
  EXPECT_EQ(jsonText(x, storeAppVersionInfoToJson), R"({"version":"1.2.3","releaseNotes":""})");
  std::string list;
  JsonWriter lw(list);
  const std::vector<StoreAppVersionInfo> xs{info({1, 0, 0}, "a\"\n"), x};
  writeJsonArray(lw, xs, storeAppVersionInfoToJson);
  EXPECT_EQ(
      list,
      R"([{"version":"1.0.0","releaseNotes":"a\"\n"},{"version":"1.2.3","releaseNotes":""}])");

  const std::string shown =
      R"(StoreAppVersionInfo {storeAppVersionInfoVersion = 1.2.3, storeAppVersionInfoReleaseNotes = "x"})";
  EXPECT_EQ(showStoreAppVersionInfo(0, info({1, 2, 3}, "x"), ""), shown);
  EXPECT_EQ(showStoreAppVersionInfo(6, info({1, 2, 3}, "x"), "!"), shown + "!");
  EXPECT_EQ(showStoreAppVersionInfo(11, info({1, 2, 3}, "x"), "!"), "(" + shown + ")!");
  EXPECT_NE(show(info({1, 2, 3}, "q\"\n")).find(R"("q\"\n")"), std::string::npos);

  EXPECT_LT(info({1, 2, 3}, "z"), info({1, 10, 0}, "a"));
  EXPECT_LT(info({1, 2, 3}, "a"), info({1, 2, 3}, "ab"));
  EXPECT_GT(info({1, 2, 3}, "b"), info({1, 2, 3}, "a"));
  EXPECT_LT(info({1, 2, 3}, "z"), info({1, 2, 3}, "\xc3\xa9"));  // by code point, not signed char
  EXPECT_FALSE(eqStoreAppVersionInfo(info({1, 2, 3}, "a"), info({1, 2, 3}, "A")));
  EXPECT_FALSE(eqStoreAppVersionInfo(info({1, 2, 3}, "a"), info({1, 2, 4}, "a")));
}

TEST(AppRecords, DisplayForms) {
  const ServerApp app{"a", {1, 2, 3}, "x", true};
  const std::string shown =
      R"(ServerApp {serverAppId = "a", serverAppVersionInstalled = 1.2.3, serverAppTorService = "x", serverAppIsConfigured = True})";
  EXPECT_EQ(show(app), shown);
  EXPECT_EQ(showServerApp(11, app, "."), "(" + shown + ").");
  // 10 is the highest precedence that still shows the record without parentheses.
  EXPECT_EQ(showServerApp(10, app, ""), shown);
  EXPECT_NE(show(ServerApp{"a", {}, "", false}).find(R"(serverAppTorService = "",)"),
            std::string::npos);

  // The versions are a first element plus a tail, so the list cannot be empty. With no tail it is
  // displayed as the first element followed by " :| []".
  StoreApp store{"id", "T", "s", "l", "u", {info({1, 0, 0}, "n"), {}}};
  const std::string v1 =
      R"(StoreAppVersionInfo {storeAppVersionInfoVersion = 1.0.0, storeAppVersionInfoReleaseNotes = "n"})";
  const std::string head =
      R"(StoreApp {storeAppId = "id", storeAppTitle = "T", storeAppDescriptionShort = "s", storeAppDescriptionLong = "l", storeAppIconUrl = "u", storeAppVersions = )";
  EXPECT_EQ(showsStoreApp(store, "~"), head + v1 + " :| []}~");
  // Repeated versions are kept and displayed as often as they occur.
  store.storeAppVersions.tail = {info({1, 0, 0}, "n"), info({1, 0, 0}, "n")};
  EXPECT_EQ(showStoreApp(11, store, ""), "(" + head + v1 + " :| [" + v1 + "," + v1 + "]})");
  EXPECT_EQ(showList(std::vector<ServerApp>{app, app}), "[" + shown + "," + shown + "]");
}

TEST(AppRecords, EqualityComparesEveryField) {
  const ServerApp app{"a", {1, 2, 3}, "x", true};
  EXPECT_TRUE(eqServerApp(app, app));
  EXPECT_FALSE(eqServerApp(app, ServerApp{"a", {1, 2, 3}, "x", false}));
  EXPECT_FALSE(eqServerApp(app, ServerApp{"a", {1, 2, 4}, "x", true}));
  EXPECT_FALSE(eqServerApp(app, ServerApp{"A", {1, 2, 3}, "x", true}));

  const StoreApp base{"id", "T", "s", "l", "u", {info({1, 0, 0}, "a"), {info({2, 0, 0}, "b")}}};
  StoreApp swapped = base;
  // Holds the same two versions as base in the other order, which must count as different.
  swapped.storeAppVersions = {info({2, 0, 0}, "b"), {info({1, 0, 0}, "a")}};
  StoreApp longer = base;
  longer.storeAppVersions.tail.push_back(info({3, 0, 0}, "c"));
  StoreApp title = base;
  // Differs from base only in letter case.
  title.storeAppTitle = "t";
  EXPECT_TRUE(eqStoreApp(base, base));
  EXPECT_FALSE(eqStoreApp(base, swapped));
  EXPECT_FALSE(eqStoreApp(base, longer));
  EXPECT_FALSE(eqStoreApp(base, title));
}

}  // namespace
}  // namespace agent::domain
