// The bearer-token check as a pure decision: the input is the "Authorization" value, checked
// against three fixed owner keys at a fixed time. A key is matched only for a well-formed ES256K
// token that the key signed and that is in time; nothing else of the token decides.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/bearer.hpp"
#include "auth/jws.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/keys.hpp"

using namespace agent;

namespace {

const std::vector<db::AuthorizedKeyEntity>& keys() {
  static const auto rows = fuzz::fixedKeyRows();
  return rows;
}

// base64url has one encoding per byte string: whatever decodes encodes back to the same text.
void checkBase64(std::string_view part) {
  if (auto bytes = auth::decodeBase64Url(part)) {
    FUZZ_CHECK(auth::encodeBase64Url(*bytes) == part);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const sys::WallTime now{std::chrono::seconds{fuzz::kFuzzNowSeconds}};

  auth::BearerDecision decision = auth::checkBearerToken(text, keys(), now);
  const bool bearer = text.starts_with(auth::kBearerPrefix);
  std::string_view token = bearer ? text.substr(auth::kBearerPrefix.size()) : std::string_view{};

  if (decision.timeMismatch) {
    FUZZ_CHECK(bearer);
    FUZZ_CHECK(decision.timeMismatch->starts_with("Time Mismatch! IAT: "));
  }
  if (decision.keyId) {
    FUZZ_CHECK(bearer);
    auto jws = auth::parseEs256kJws(token);
    FUZZ_CHECK(jws.has_value());
    const db::AuthorizedKeyEntity* row = nullptr;
    for (const auto& k : keys()) {
      if (k.id == *decision.keyId) {
        row = &k;
      }
    }
    FUZZ_CHECK(row != nullptr);
    FUZZ_CHECK(auth::verifyEs256k(*jws, row->key.authorizedKeyPubKey));
    auto times = auth::readJwtTimes(jws->payload);
    FUZZ_CHECK(times && times->iat && times->exp);
    const auth::NumericDate n{fuzz::kFuzzNowSeconds, 0};
    FUZZ_CHECK(*times->iat <= n && n <= *times->exp);
    FUZZ_CHECK(!decision.timeMismatch);
  }

  // The pieces the check is made of, on the same bytes.
  auto jws = auth::parseEs256kJws(bearer ? token : text);
  if (jws) {
    FUZZ_CHECK(jws->header.is_object());
    (void)auth::readJwtTimes(jws->payload);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '.') {
      checkBase64(token.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)auth::readJwtTimes(text);
  return 0;
}
