#include "auth/bearer.hpp"

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/ec_signer.hpp"
#include "support/fake_clock.hpp"

namespace agent::auth {
namespace {

using test::at;
using test::claims;
using test::EcSigner;
using test::kEs256kHeader;
using test::SForm;
using test::signedToken;

// Some payloads and all expected time messages below spell this value out in digits, so a change
// here has to be made there too.
constexpr std::int64_t kNow = 1'700'000'000;

// Only id and key vary; the row is never a root key, as the decision should not depend on that.
db::AuthorizedKeyEntity entity(db::AuthorizedKeyId id, const CompressedKey& key) {
  return {id, db::AuthorizedKey{at(1), at(1), "k", key, false}};
}

class BearerDecisionTest : public ::testing::Test {
 protected:
  // Takes the whole header value, scheme included, so tests can also get the prefix wrong.
  BearerDecision decide(const std::string& authorization,
                        sys::WallTime now = sys::WallTime{std::chrono::seconds{kNow}}) {
    return checkBearerToken(authorization, table_, now);
  }
  // By default the token is valid for ten seconds either side of kNow, so a refusal has to come
  // from something other than time.
  std::string bearer(const EcSigner& signer, long long iat = kNow - 10, long long exp = kNow + 10,
                     SForm form = SForm::AsSigned) {
    return "Bearer " + signedToken(signer, kEs256kHeader, claims(iat, exp), form);
  }

  // Declared before table_, whose initializer asks them for their keys. The row ids 10, 20 and 30
  // differ from the positions 0, 1 and 2, so returning an index would show.
  EcSigner a_, b_, c_;
  std::vector<db::AuthorizedKeyEntity> table_{entity(10, a_.key()), entity(20, b_.key()),
                                              entity(30, c_.key())};
};

TEST_F(BearerDecisionTest, FindsTheSigningKeyInTableOrder) {
  EXPECT_EQ(decide(bearer(b_)).keyId, 20);
  // For an ECDSA signature (r, s), the pair (r, n - s) verifies as well. Both forms have to be
  // accepted, so a verifier that insists on low s fails here.
  EXPECT_EQ(decide(bearer(c_, kNow - 10, kNow + 10, SForm::High)).keyId, 30);
  EXPECT_EQ(decide(bearer(a_, kNow - 10, kNow + 10, SForm::Low)).keyId, 10);
  EXPECT_FALSE(decide(bearer(EcSigner())).keyId);  // not registered

  // A stored key that is no point verifies nothing but does not stop the others.
  CompressedKey::Bytes bad{};
  bad[0] = 0x02;  // x = 0 is not on the curve
  // Put first, so the search meets the bad key before it reaches row 20.
  table_.insert(table_.begin(), entity(5, CompressedKey(bad)));
  EXPECT_EQ(decide(bearer(b_)).keyId, 20);

  table_.clear();
  // The token is not valid yet, but with no key to verify it no time message may appear: times are
  // reported only for a token whose signature matched a row.
  auto none = decide(bearer(b_, kNow + 100, kNow + 200));
  EXPECT_FALSE(none.keyId);
  EXPECT_FALSE(none.timeMismatch);
}

TEST_F(BearerDecisionTest, NeedsTheExactBearerPrefix) {
  std::string token = signedToken(a_, kEs256kHeader, claims(kNow - 10, kNow + 10));
  EXPECT_EQ(decide("Bearer " + token).keyId, 10);
  // Wrong case, no space, two spaces, a leading space, another scheme, a trailing space, no token,
  // and an empty value. The good token inside most of them shows that the form alone is refused.
  for (const std::string& value :
       {"bearer " + token, "Bearer" + token, "Bearer  " + token, " Bearer " + token,
        "Basic " + token, "Bearer " + token + " ", std::string("Bearer "), std::string()}) {
    EXPECT_FALSE(decide(value).keyId) << value;
  }
  EXPECT_FALSE(checkBearerToken(std::nullopt, table_, sys::WallTime{}).keyId);
}

TEST_F(BearerDecisionTest, TimesAreCheckedInclusivelyAgainstNow) {
  struct Case {
    long long iat, exp;
    bool accepted;
  };
  // Accepted means iat <= now <= exp. The third case has both ends equal to now; the last two miss
  // by one second on either side.
  for (const auto& c : std::vector<Case>{{kNow, kNow + 60, true},
                                         {kNow - 60, kNow, true},
                                         {kNow, kNow, true},
                                         {kNow + 1, kNow + 60, false},
                                         {kNow - 60, kNow - 1, false}}) {
    auto d = decide(bearer(a_, c.iat, c.exp));
    EXPECT_EQ(d.keyId.has_value(), c.accepted) << c.iat << " " << c.exp;
    // The signature is good in each case, so exactly one of the two fields is set: the key id or
    // the time message.
    EXPECT_EQ(d.timeMismatch.has_value(), !c.accepted);
  }
  auto future = decide(bearer(a_, kNow + 1, kNow + 60));
  EXPECT_EQ(future.timeMismatch,
            "Time Mismatch! IAT: 1700000001s, NOW: 1700000000s, EXP: 1700000060s");

  // The clock's fraction counts: half a second after exp is too late.
  auto late = decide(bearer(a_, kNow - 60, kNow),
                     sys::WallTime{std::chrono::seconds{kNow} + std::chrono::milliseconds{500}});
  EXPECT_FALSE(late.keyId);
  EXPECT_EQ(late.timeMismatch,
            "Time Mismatch! IAT: 1699999940s, NOW: 1700000000.5s, EXP: 1700000000s");
  // Claims may carry fractions too. Now is 1700000000.5, equal to exp; cutting exp down to whole
  // seconds would make it 1700000000 and refuse the token.
  std::string fractional =
      "Bearer " + signedToken(a_, kEs256kHeader, R"({"iat":1700000000.25,"exp":1700000000.5})");
  EXPECT_EQ(
      decide(fractional, sys::WallTime{std::chrono::seconds{kNow} + std::chrono::milliseconds{500}})
          .keyId,
      10);
}

TEST_F(BearerDecisionTest, PayloadMustCarryIatAndExpAsClaims) {
  auto with = [&](std::string_view payload) {
    return decide("Bearer " + signedToken(a_, kEs256kHeader, payload));
  };
  // "nbf" plays no part.
  EXPECT_EQ(with(R"({"iat":1699999990,"exp":1700000010,"nbf":1800000000})").keyId, 10);
  // In order: no exp, no iat, iat as text, no JSON at all, and an aud that is neither text nor a
  // list. Each is properly signed by a registered key, so only the payload can cause the refusal,
  // and it gives no time message.
  for (std::string_view payload : {R"({"iat":1699999990})", R"({"exp":1700000010})",
                                   R"({"iat":"1699999990","exp":1700000010})", "not json",
                                   R"({"iat":1699999990,"exp":1700000010,"aud":7})"}) {
    auto d = with(payload);
    EXPECT_FALSE(d.keyId) << payload;
    EXPECT_FALSE(d.timeMismatch) << payload;
  }
}

TEST_F(BearerDecisionTest, OtherAlgorithmsAndTamperedTokensGetNoKey) {
  std::string good = signedToken(a_, kEs256kHeader, claims(kNow - 10, kNow + 10));
  // Keeps the header and signature of the good token but swaps in a payload with a later exp, so
  // the signature no longer covers what is sent.
  std::string tampered = good.substr(0, good.find('.') + 1) +
                         encodeBase64Url(claims(kNow - 10, kNow + 100000)) +
                         good.substr(good.rfind('.'));
  // Ends with a dot: three parts, the signature being empty.
  std::string none = encodeBase64Url(R"({"alg":"none"})") + "." +
                     encodeBase64Url(claims(kNow - 10, kNow + 10)) + ".";
  EcSigner p256("prime256v1");
  std::string es256 = signedToken(p256, R"({"alg":"ES256"})", claims(kNow - 10, kNow + 10));
  for (const auto& token : {tampered, none, es256}) {
    auto d = decide("Bearer " + token);
    EXPECT_FALSE(d.keyId);
    EXPECT_FALSE(d.timeMismatch);
  }
}

// The step as the request path runs it, on a real database.
class BearerStepTest : public test::AuthFixture {
 protected:
  // With nullopt the header is absent, which is not the same as present but empty.
  http::Request requestWith(std::optional<std::string> authorization) {
    http::Request r;
    r.method = "GET";
    r.target = "/v0";
    if (authorization) {
      r.headers.add("Authorization", *authorization);
    }
    return r;
  }
  void step(http::Request& r) {
    // The sink gets a view, so each line is copied into a string that outlives the call.
    bearerAuthStep(*ctx_, r, clock_, [this](std::string_view l) { lines_.emplace_back(l); });
  }

  agent::testing::FakeClock clock_{sys::WallTime{std::chrono::seconds{kNow}}};
  std::vector<std::string> lines_;
  EcSigner owner_, guest_;
};

TEST_F(BearerStepTest, PutsTheSigningRowIdIntoTheVaultWhateverDisableAuthSays) {
  for (bool disableAuth : {false, true}) {
    makeContext(disableAuth);
    // makeContext opens the same database file again, so the rows of the first pass would still be
    // there and hold the same two keys.
    pool_->run([](db::Connection& c) { db::deleteAllAuthorizedKeys(c); });
    insertKey(owner_.key(), true, "Root" + std::to_string(disableAuth));
    auto guestId = insertKey(guest_.key(), false, "guest" + std::to_string(disableAuth));
    auto r = requestWith(
        "Bearer " + signedToken(guest_, kEs256kHeader, claims(kNow - 5, kNow + 5), SForm::High));
    r.vault.put(ctx_->agentAuthKeySlot(), 999);  // replaced
    step(r);
    EXPECT_EQ(r.vault.get(ctx_->agentAuthKeySlot()), guestId);
    // The result goes into the vault only; the request still has just its Authorization header.
    EXPECT_EQ(r.headers.fields().size(), 1u);
  }
}

TEST_F(BearerStepTest, LeavesOtherRequestsUnchangedAndWritesOnlyTheTimeLine) {
  insertKey(owner_.key(), true);
  auto bare = requestWith(std::nullopt);
  step(bare);
  EXPECT_FALSE(bare.vault.get(ctx_->agentAuthKeySlot()));

  std::string token = signedToken(owner_, kEs256kHeader, claims(kNow - 100, kNow - 50));
  auto expired = requestWith("Bearer " + token);
  step(expired);
  EXPECT_FALSE(expired.vault.get(ctx_->agentAuthKeySlot()));
  // Both steps write to the same list, so a single line also shows that the request without a
  // header wrote none.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Time Mismatch! IAT: 1699999900s, NOW: 1700000000s, EXP: 1699999950s");
  // Nothing of the token itself is written anywhere.
  std::string signature = token.substr(token.rfind('.') + 1);
  for (const auto& line : logger_->messages()) {
    EXPECT_EQ(line.find(signature), std::string::npos);
  }
}

TEST_F(BearerStepTest, WithoutASinkTheTimeLineGoesToTheLoggersRawWriter) {
  insertKey(owner_.key(), true);
  auto expired =
      requestWith("Bearer " + signedToken(owner_, kEs256kHeader, claims(kNow - 100, kNow - 50)));
  // Built from the clock alone, with no sink given. The raw writer receives the line with a line
  // break added, and no ordinary log line is made.
  bearerAuthMiddleware(clock_)(*ctx_, expired);
  EXPECT_EQ(logger_->raw(),
            "Time Mismatch! IAT: 1699999900s, NOW: 1700000000s, EXP: 1699999950s\n");
  EXPECT_TRUE(logger_->lines().empty());
}

// The table is read for every request that carries a bearer token, whatever the token, and for
// no other request.
TEST_F(BearerStepTest, AKeyTableThatDoesNotReadFailsBearerRequestsOnly) {
  // Written with plain SQL because insertKey takes a CompressedKey. A compressed point has 33
  // bytes; this blob has 32, so reading the row fails.
  pool_->run([](db::Connection& c) {
    c.prepare(
         "INSERT INTO authorized_key (created_at, updated_at, name, pub_key, root) "
         "VALUES ('2024-01-01T00:00:00', '2024-01-01T00:00:00', 'short', ?, 1)")
        .bindBlob(1, std::string(32, '\x02'))
        .run();
  });
  for (auto authorization : {std::optional<std::string>(), std::optional<std::string>("Basic x"),
                             std::optional<std::string>("bearer x")}) {
    auto r = requestWith(authorization);
    EXPECT_NO_THROW(step(r));
    EXPECT_FALSE(r.vault.get(ctx_->agentAuthKeySlot()));
  }
  // The first two could never match a key, yet they have to fail as well: turning away malformed
  // tokens before the table is read would break this test.
  const std::vector<std::string> withToken = {
      "Bearer ", "Bearer not-a-token",
      "Bearer " + signedToken(owner_, kEs256kHeader, claims(kNow - 5, kNow + 5))};
  for (const auto& authorization : withToken) {
    auto r = requestWith(authorization);
    // The database error leaves the step as an exception; it is not treated as a token without a
    // key.
    EXPECT_THROW(step(r), db::DbError) << authorization;
  }
}

}  // namespace
}  // namespace agent::auth
