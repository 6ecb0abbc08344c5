#include "auth/guards.hpp"

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/ec_signer.hpp"

namespace agent::auth {
namespace {

class GuardsTest : public test::AuthFixture {
 protected:
  // The status a row's guard leaves on a request carrying `keyId` (200 when it lets the request
  // reach the handler), run the way the dispatch runs a guarded row.
  unsigned statusOf(web::Guard guard, std::optional<db::AuthorizedKeyId> keyId) {
    http::Request r;
    r.method = "GET";
    if (keyId) {
      r.vault.put(ctx_->agentAuthKeySlot(), *keyId);
    }
    bool reached = false;
    auto response = run(
        r,
        [&reached](const web::HandlerContext&) {
          reached = true;
          return http::emptyContent();
        },
        guard);
    EXPECT_EQ(reached, response.status == 200) << response.status;
    if (response.status != 200) {
      EXPECT_TRUE(response.body.empty()) << response.status;
      EXPECT_FALSE(response.headers.has("WWW-Authenticate"));
    }
    return response.status;
  }
  unsigned lookupStatus(std::optional<db::AuthorizedKeyId> keyId) {
    http::Request r;
    if (keyId) {
      r.vault.put(ctx_->agentAuthKeySlot(), *keyId);
    }
    return run(r,
               [](const web::HandlerContext& c) {
                 lookupAuthorizedKeyId(c);
                 return http::emptyContent();
               })
        .status;
  }

  test::EcSigner rootKey_, guestKey_;
};

TEST_F(GuardsTest, KeyIdsAreCheckedWhileAuthIsEnabled) {
  auto root = insertKey(rootKey_.key(), true, "Root");
  auto guest = insertKey(guestKey_.key(), false, "guest");
  db::AuthorizedKeyId gone = guest + 100;

  struct Case {
    std::optional<db::AuthorizedKeyId> id;
    unsigned anyKey, rootKey;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 401, 401}, {guest, 200, 403}, {root, 200, 200}, {gone, 200, 401}}) {
    EXPECT_EQ(statusOf(web::Guard::None, c.id), 200u);
    EXPECT_EQ(statusOf(web::Guard::OwnerKey, c.id), c.anyKey);
    EXPECT_EQ(statusOf(web::Guard::RootKey, c.id), c.rootKey);
  }
  EXPECT_EQ(lookupStatus(std::nullopt), 401u);
  EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(GuardsTest, DisableAuthLetsEveryRequestThroughWithoutTheDatabase) {
  makeContext(/*disableAuth=*/true);
  // Without the table any database read would fail: the guards must not read it.
  pool_->run([](db::Connection& c) { c.exec("DROP TABLE authorized_key"); });
  EXPECT_EQ(statusOf(web::Guard::OwnerKey, std::nullopt), 200u);
  EXPECT_EQ(statusOf(web::Guard::RootKey, std::nullopt), 200u);
  EXPECT_EQ(statusOf(web::Guard::RootKey, 42), 200u);
  // lookupAuthorizedKeyId does not consult the setting.
  EXPECT_EQ(lookupStatus(std::nullopt), 401u);
}

TEST_F(GuardsTest, ADatabaseFailureOfTheRootCheckIsAnInternalError) {
  pool_->run([](db::Connection& c) { c.exec("DROP TABLE authorized_key"); });
  http::Request r;
  r.vault.put(ctx_->agentAuthKeySlot(), 1);
  auto response = run(
      r, [](const web::HandlerContext&) { return http::emptyContent(); }, web::Guard::RootKey);
  EXPECT_EQ(response.status, 500u);
}

}  // namespace
}  // namespace agent::auth
