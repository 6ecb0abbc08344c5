#include "auth/register_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_fixture.hpp"
#include "auth/ec_signer.hpp"
#include "support/fake_clock.hpp"

namespace agent::auth {
namespace {

std::string hex(const CompressedKey& key, bool upper = false) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (auto b : key.unCompressedKey()) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Serialising through the JSON library escapes control characters, so a product key ending in a
// line feed or carriage return reaches the handler unchanged.
std::string body(std::string_view productKey, std::string_view pubKeyHex) {
  return nlohmann::json{{"productKey", productKey}, {"pubKey", pubKeyHex}}.dump();
}

constexpr std::int64_t kStart = 1'700'000'000;

class RegisterTest : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    productKeyFile_ = (dir_.path() / "product_key").string();
    // The second line is there to show that it plays no part in the key.
    std::ofstream(productKeyFile_) << "PK-1234\nsecond line\n";
  }

  http::Response post(std::string requestBody, std::string contentType = "application/json") {
    http::Request r;
    r.method = "POST";
    r.target = "/v0/register";
    r.headers.add("Accept", "application/json");
    if (!contentType.empty()) {
      r.headers.add("Content-Type", contentType);
    }
    r.body = std::move(requestBody);
    return run(r, [this](const web::HandlerContext& c) { return registrar_(c); });
  }

  // The messages of a 400 answer.
  std::vector<std::string> errorsOf(const http::Response& response) {
    EXPECT_EQ(response.status, 400u) << response.body;
    auto doc = nlohmann::json::parse(response.body, nullptr, false);
    // A body of another shape becomes a one-element list holding that body, so the caller's
    // comparison fails with readable output instead of a JSON exception.
    if (!doc.is_object() || !doc.contains("errors")) {
      return {"<not a 400 body: " + response.body + ">"};
    }
    return doc["errors"].get<std::vector<std::string>>();
  }

  std::string productKeyFile_;
  agent::testing::FakeClock clock_{test::at(kStart) + std::chrono::milliseconds{250}};
  Registrar registrar_{(dir_.path() / "product_key").string(), clock_};
  test::EcSigner owner_, other_;
};

TEST_F(RegisterTest, FirstRegistrationStoresTheRootKeyAndRepeatingItRefreshesIt) {
  auto first = post(body("PK-1234", hex(owner_.key())));
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(first.body.empty());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key.authorizedKeyName, "Root");
  EXPECT_TRUE(stored[0].key.authorizedKeyRoot);
  EXPECT_EQ(stored[0].key.authorizedKeyPubKey, owner_.key());
  EXPECT_EQ(stored[0].key.authorizedKeyCreatedAt, clock_.now());
  EXPECT_EQ(stored[0].key.authorizedKeyUpdatedAt, clock_.now());

  // Moving the clock separates the two times: after the repeat, creation stays at the start and
  // update is 30 seconds later.
  clock_.advance(std::chrono::seconds{30});
  // Upper-case digits name the same key.
  EXPECT_EQ(post(body("PK-1234", hex(owner_.key(), true))).status, 200u);
  auto again = rows();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, stored[0].id);
  EXPECT_EQ(again[0].key.authorizedKeyCreatedAt, stored[0].key.authorizedKeyCreatedAt);
  EXPECT_EQ(again[0].key.authorizedKeyUpdatedAt, clock_.now());
}

TEST_F(RegisterTest, RootKeyCheckComesBeforeTheProductKey) {
  EXPECT_EQ(post(body("PK-1234", hex(owner_.key()))).status, 200u);
  // Here both the key and the product key are wrong, and 403 shows that the root comparison
  // decided. The owner's key with one trailing space in the product key gets as far as the 401.
  auto other = post(body("wrong", hex(other_.key())));
  EXPECT_EQ(other.status, 403u);
  EXPECT_TRUE(other.body.empty());
  EXPECT_EQ(post(body("PK-1234", hex(other_.key()))).status, 403u);
  auto wrongProduct = post(body("PK-1234 ", hex(owner_.key())));
  EXPECT_EQ(wrongProduct.status, 401u);
  EXPECT_TRUE(wrongProduct.body.empty());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(logger_->lines().empty());  // refusals write nothing
}

TEST_F(RegisterTest, AWrongProductKeyOnAnEmptyTableStoresNothing) {
  // These differ by case, an included line feed, emptiness and the choice of line, so a looser
  // comparison would let one of them through.
  for (std::string_view wrong : {"pk-1234", "PK-1234\n", "", "second line"}) {
    EXPECT_EQ(post(body(wrong, hex(owner_.key()))).status, 401u) << wrong;
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(RegisterTest, ACarriageReturnInTheFileIsPartOfTheKey) {
  // Opening the file for output truncates it, so this line is now its whole content.
  std::ofstream(productKeyFile_) << "PK-1234\r\n";
  EXPECT_EQ(post(body("PK-1234", hex(owner_.key()))).status, 401u);
  EXPECT_EQ(post(body("PK-1234\r", hex(owner_.key()))).status, 200u);
}

TEST_F(RegisterTest, BadBodiesGet400WithTheReadersMessage) {
  std::string key = hex(owner_.key());
  const std::string invalidHex(kInvalidHexPubKey);
  struct Case {
    std::string body;
    std::string contentType;
    std::string message;
  };
  // The first four keys have 64 digits, 68 digits, 66 with a 'g' among them, and 65. The "04"
  // entry has the right length and a good x but the wrong lead byte. Where both members are
  // faulty, with 5 and "zz", the product key's message is the one reported, so that member is read
  // first.
  std::vector<Case> cases = {
      {body("PK-1234", key.substr(0, 64)), "application/json", invalidHex},
      {body("PK-1234", key + "00"), "application/json", invalidHex},
      {body("PK-1234", key.substr(0, 65) + "g"), "application/json", invalidHex},
      {body("PK-1234", key.substr(0, 65)), "application/json", invalidHex},
      // 66 digits, but x = 0 is no point on the curve: storing it would lock the owner out.
      {body("PK-1234", "02" + std::string(64, '0')), "application/json", invalidHex},
      {body("PK-1234", "04" + key.substr(2)), "application/json", invalidHex},
      {R"({"productKey":"PK-1234","pubKey":12})", "application/json",
       "expected Text, encountered Number"},
      {R"({"productKey":5,"pubKey":"zz"})", "application/json",
       "expected Text, encountered Number"},
      {R"({"pubKey":")" + key + R"("})", "application/json", R"(key "productKey" not present)"},
      {R"({"productKey":"PK-1234"})", "application/json", R"(key "pubKey" not present)"},
      {R"(["PK-1234"])", "application/json", "expected Register Request, encountered Array"},
      {"null", "application/json", "expected Register Request, encountered Null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorsOf(post(c.body, c.contentType)), std::vector<std::string>{c.message}) << c.body;
  }
  auto textPlain = errorsOf(post(body("PK-1234", key), "text/plain"));
  ASSERT_EQ(textPlain.size(), 1u);
  EXPECT_TRUE(textPlain[0].starts_with("Non-JSON content type: ")) << textPlain[0];
  // The parser's own wording is left open; what matters is that exactly one message comes back.
  EXPECT_EQ(errorsOf(post("{not json", "application/json")).size(), 1u);
  EXPECT_TRUE(rows().empty());

  // Other members are ignored, and a charset parameter is fine.
  auto extra = R"({"productKey":"PK-1234","pubKey":")" + key + R"(","name":"x"})";
  EXPECT_EQ(post(extra, "application/json; charset=utf-8").status, 200u);
}

TEST_F(RegisterTest, AnUnreadableProductKeyFileFailsWithoutWritingARow) {
  // With an empty table no root key can refuse the request, so the failed read decides the answer.
  // An empty file gives the same 500 and is not taken as an empty key.
  std::filesystem::remove(productKeyFile_);
  auto response = post(body("PK-1234", hex(owner_.key())));
  EXPECT_EQ(response.status, 500u);
  EXPECT_TRUE(rows().empty());
  std::ofstream(productKeyFile_) << "";
  EXPECT_EQ(post(body("PK-1234", hex(owner_.key()))).status, 500u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(RegisterTest, OverlappingRegistrationsOfDifferentKeysMakeOneRoot) {
  makeContext(false, /*poolSize=*/4);
  // Two registrars share no lock, as two agent processes would not: the database alone must
  // keep the root key single.
  Registrar second(productKeyFile_, clock_);
  constexpr int kThreads = 8;
  std::vector<test::EcSigner> signers(kThreads);
  std::vector<unsigned> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      http::Request r;
      r.method = "POST";
      r.headers.add("Content-Type", "application/json");
      r.body = body("PK-1234", hex(signers[i].key()));
      Registrar& registrar = i % 2 == 0 ? registrar_ : second;
      statuses[i] =
          run(r, [&registrar](const web::HandlerContext& c) { return registrar(c); }).status;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403u), kThreads - 1);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].key.authorizedKeyRoot);
}

TEST(DecodeHexPubKey, AcceptsCompressedPointsInEitherCase) {
  test::EcSigner signer;
  auto key = signer.key();
  EXPECT_EQ(decodeHexPubKey(hex(key)), key);
  EXPECT_EQ(decodeHexPubKey(hex(key, true)), key);
  EXPECT_FALSE(decodeHexPubKey(""));
  // Replacing the first digit by a space keeps the length at 66, so the character itself is what
  // gets refused.
  EXPECT_FALSE(decodeHexPubKey(" " + hex(key).substr(1)));
}

}  // namespace
}  // namespace agent::auth
