#include "domain/status.hpp"

#include <gtest/gtest.h>

namespace agent::domain {
namespace {

using nlohmann::json;

TEST(AppStatus, ReadsOnlyTheUpperCaseFormsAndWritesThem) {
  const AppStatus all[] = {AppStatus::Running, AppStatus::Stopped, AppStatus::Restarting,
                           AppStatus::Removing, AppStatus::Dead};
  for (const auto s : all) {
    const std::string written = jsonText(s, appStatusToJson);
    EXPECT_EQ(*runJsonReader(json::parse(written), appStatusParser), s) << written;
  }
  EXPECT_EQ(jsonText(AppStatus::Restarting, appStatusToJson), R"("RESTARTING")");
  for (const std::string bad : {"running", "Running", " RUNNING", "RUNNING ", "RUN", ""}) {
    const auto r = parseAppStatusText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "unknown status");
  }
}

TEST(AppStatus, JsonReadersReportKindAndIndex) {
  auto one = [](const char* doc) { return runJsonReader(json::parse(doc), appStatusParser); };
  auto list = [](const char* doc) { return runJsonReader(json::parse(doc), appStatusListParser); };
  EXPECT_EQ(one("3").error().message, "expected health status, encountered Number");
  EXPECT_EQ(one("null").error().message, "expected health status, encountered Null");
  EXPECT_EQ(one("true").error().message, "expected health status, encountered Boolean");
  EXPECT_EQ(one("{}").error().message, "expected health status, encountered Object");
  EXPECT_EQ(*list(R"(["RUNNING", "DEAD"])"),
            (std::vector<AppStatus>{AppStatus::Running, AppStatus::Dead}));
  EXPECT_TRUE(list("[]")->empty());
  // One bad element fails the whole list, and the path holds its zero-based index, here 1. A wrong
  // kind and an unknown word keep their separate messages.
  EXPECT_EQ(list(R"(["STOPPED", 1])").error(),
            (JsonFailure{{std::size_t{1}}, "expected health status, encountered Number"}));
  EXPECT_EQ(list(R"(["STOPPED", "stopped"])").error(),
            (JsonFailure{{std::size_t{1}}, "unknown status"}));
  // When the document is no list at all, the message names the list form, not the element type.
  EXPECT_EQ(list(R"("STOPPED")").error().message, "expected [a], encountered String");
}

TEST(AppStatus, DisplayForms) {
  std::string out;
  showsPrec(11, AppStatus::Stopped, out);
  EXPECT_EQ(out, "Stopped");
  // The second argument is a tail placed right after the name.
  EXPECT_EQ(showAppStatus(AppStatus::Dead, "!"), "Dead!");
  EXPECT_EQ(showList(std::vector<AppStatus>{AppStatus::Stopped, AppStatus::Removing}),
            "[Stopped,Removing]");
  EXPECT_EQ(showList(std::vector<AppStatus>{}), "[]");
  EXPECT_EQ(showAppAction(AppAction::Start, ""), "Start");
  EXPECT_EQ(showList(std::vector<AppAction>{AppAction::Start, AppAction::Stop}), "[Start,Stop]");
  EXPECT_FALSE(eqAppAction(AppAction::Start, AppAction::Stop));
}

}  // namespace
}  // namespace agent::domain
