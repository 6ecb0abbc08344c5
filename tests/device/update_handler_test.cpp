#include "device/update_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"

namespace agent::device {
namespace {

using namespace std::chrono_literals;

http::Request request(const std::optional<std::string>& contentType, std::string body) {
  http::Request r;
  r.method = "POST";
  // Without a value the header stays absent, which the reader reports as Nothing, unlike a present
  // but wrong one, reported as Just.
  if (contentType) {
    r.headers.set("Content-Type", *contentType);
  }
  r.body = std::move(body);
  return r;
}

TEST(UpdateAgentBody, ContentTypeAndReaderFailures) {
  struct Case {
    std::optional<std::string> contentType;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string good = R"({"versionSpecification":">=0.0.0","extra":[1]})";
  // The type is matched with its case, and parameters are accepted only when the semicolon follows
  // directly: a blank before it is enough for a refusal. Those rows carry a good body, so the
  // content type alone causes their error.
  for (const Case& c : std::vector<Case>{
           {"application/json", good, ""},
           {"application/json; charset=utf-8", good, ""},
           {"Application/JSON", good, "Non-JSON content type: Just \"Application/JSON\""},
           {"application/json ; charset=utf-8", good,
            "Non-JSON content type: Just \"application/json ; charset=utf-8\""},
           {std::nullopt, good, "Non-JSON content type: Nothing"},
           {"application/json", "[1]", "expected update agent request, encountered Array"},
           {"application/json", "{}", "key \"versionSpecification\" not present"},
           {"application/json", R"({"versionSpecification":null})",
            "expected app version spec, encountered Null"},
       }) {
    auto r = readUpdateAgentBody(request(c.contentType, c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(domain::renderAppVersionSpecification(r->updateAgentVersionSpecification),
                ">=0.0.0");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Syntax errors, an empty body and a text that is no version requirement fail with their reader's
  // own message.
  for (std::string body : {"", "{", R"({"versionSpecification":"latest"})"}) {
    EXPECT_FALSE(readUpdateAgentBody(request("application/json", body))) << body;
  }
}

TEST(UpdateAgentAnswer, JsonAndTextForms) {
  auto text = [](UpdateInitStatus s) {
    return domain::jsonText(UpdateAgentRes{s}, updateAgentResToJson);
  };
  EXPECT_EQ(text(UpdateInitStatus::UpdatingCommence), R"({"status":"UpdatingCommence"})");
  EXPECT_EQ(text(UpdateInitStatus::UpdatingAlreadyInProgress),
            R"({"status":"UpdatingAlreadyInProgress"})");
  UpdateAgentReq req{*domain::appVersionSpecificationParser(">=0.0.0")};
  EXPECT_EQ(showUpdateAgentReq(req), "UpdateAgentReq {updateAgentVersionSpecification = >=0.0.0}");
  EXPECT_EQ(showUpdateAgentReq(req, true),
            "(UpdateAgentReq {updateAgentVersionSpecification = >=0.0.0})");
}

UpdateAgentReq req(std::string_view text) {
  // The parser's result is dereferenced unchecked, so callers must pass a text that parses.
  return UpdateAgentReq{*domain::appVersionSpecificationParser(text)};
}

TEST(UpdateAgentBox, OneWaitingRequestAtATime) {
  context::OneSlotBox<domain::AppVersionSpecification> box;
  EXPECT_EQ(requestAgentUpdate(box, req("=1.0.0")).status, UpdateInitStatus::UpdatingCommence);
  // The refused request is dropped, not queued, and does not replace the one waiting.
  EXPECT_EQ(requestAgentUpdate(box, req("=2.0.0")).status,
            UpdateInitStatus::UpdatingAlreadyInProgress);
  EXPECT_EQ(renderAppVersionSpecification(box.take()), "=1.0.0");  // the first one stayed
}

TEST(UpdateAgentBox, IdleDaemonTakesTheFirstAndTheSecondWaits) {
  context::OneSlotBox<domain::AppVersionSpecification> box;
  std::optional<domain::AppVersionSpecification> taken;
  std::thread daemon([&] { taken = box.take(); });
  ASSERT_TRUE(agent::testing::eventually([&] { return box.waitingTakersForTest() == 1; }));
  EXPECT_EQ(requestAgentUpdate(box, req("=1.0.0")).status, UpdateInitStatus::UpdatingCommence);
  daemon.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(renderAppVersionSpecification(*taken), "=1.0.0");
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(requestAgentUpdate(box, req("=2.0.0")).status, UpdateInitStatus::UpdatingCommence);
  EXPECT_EQ(requestAgentUpdate(box, req("=3.0.0")).status,
            UpdateInitStatus::UpdatingAlreadyInProgress);
}

}  // namespace
}  // namespace agent::device
