/*
 * Checks the 33-byte compressed public key through its stored database form, equality, conversion
 * to curve coordinates and printed form. Expected coordinates are kept as hex text, so one helper
 * turns hex into raw bytes to build a key and another turns a computed coordinate back into hex
 * for comparison. Building a key tests its length but not whether it names a curve point. That
 * check comes with the conversion, which is why keys that must fail to convert can be built here
 * at all.
 */
#include "auth/public_jwk.hpp"

#include <gtest/gtest.h>

#include "db/compressed_key_column.hpp"
#include "domain/show.hpp"

namespace agent::auth {
namespace {

// Takes two digits per byte, so a trailing odd digit is dropped. A pair without hex digits, such
// as "zz", makes std::stoi throw.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string toHex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The generator of secp256k1 and the odd y of the same x (p - y).
constexpr std::string_view kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
constexpr std::string_view kGyOdd =
    "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";

// The dereference relies on the two parts giving 2 + 64 digits, that is 33 bytes; another length
// leaves nothing to dereference.
CompressedKey keyFromHex(std::string_view prefix, std::string_view x) {
  return *CompressedKey::fromBytes(fromHex(std::string(prefix) + std::string(x)));
}

TEST(CompressedKey, StoredValueDecoding) {
  struct Case {
    db::SqlValue value;
    bool decodes;
  };
  // Length decides, not the first byte: 33 bytes of 0xab decode. Sixty-six letters 'a' would give
  // 33 bytes if read as hex, so their failure tells the two readings apart.
  const std::vector<Case> cases = {
      {db::SqlValue::ofBlob(std::string(33, '\xab')), true},
      {db::SqlValue::ofBlob(std::string(32, '\x02')), false},
      {db::SqlValue::ofBlob(std::string(34, '\x02')), false},
      {db::SqlValue::ofBlob(""), false},
      // A text is taken as its UTF-8 bytes, never read as hexadecimal.
      {db::SqlValue::ofText(std::string(66, 'a')), false},
      {db::SqlValue::ofText(std::string(33, 'k')), true},
  };
  for (const auto& c : cases) {
    auto r = db::compressedKeyFromPersistValue(c.value);
    ASSERT_EQ(r.ok(), c.decodes) << db::showSqlValue(c.value);
    if (r) {
      // The stored form gives back the same bytes.
      EXPECT_EQ(db::compressedKeyToPersistValue(*r), db::SqlValue::ofBlob(c.value.bytes));
    } else {
      EXPECT_EQ(r.error(), "Invalid Size");
    }
  }
  // A kind that does not convert to bytes fails with that conversion's message.
  auto null = db::compressedKeyFromPersistValue(db::SqlValue::null());
  ASSERT_FALSE(null);
  EXPECT_NE(null.error(), "Invalid Size");
}

TEST(CompressedKey, EqualityIsByteByByte) {
  auto a = keyFromHex("02", kGx);
  auto b = a.unCompressedKey();
  // One flipped bit in the last byte leaves the first 32 equal, so a comparison that ended early
  // would show.
  b[32] ^= 1;
  EXPECT_EQ(a, keyFromHex("02", kGx));
  EXPECT_NE(a, CompressedKey(b));
  EXPECT_FALSE(CompressedKey::fromBytes(std::string(32, 'x')));
}

TEST(CompressedKey, ConvertsToTheCurvePoint) {
  auto even = compressedKeyToJwk(keyFromHex("02", kGx));
  ASSERT_TRUE(even) << even.error();
  EXPECT_EQ(toHex(even->x), kGx);
  EXPECT_EQ(toHex(even->y), kGy);
  // The layout is 0x04, x in bytes 1 to 32 and y in bytes 33 to 64, so the indexes below touch the
  // start of x and the end of y.
  auto full = even->uncompressed();
  EXPECT_EQ(full[0], 0x04);
  EXPECT_EQ(full[1], even->x[0]);
  EXPECT_EQ(full[64], even->y[31]);

  auto odd = compressedKeyToJwk(keyFromHex("03", kGx));
  ASSERT_TRUE(odd);
  EXPECT_EQ(toHex(odd->x), kGx);
  EXPECT_EQ(toHex(odd->y), kGyOdd);
}

TEST(CompressedKey, BytesThatAreNoPointFailToConvert) {
  // x = 5 has no point on the curve.
  std::string five(64, '0');
  five.back() = '5';
  // The first three pair a valid x with a lead byte other than 02 or 03; the last pairs a valid
  // lead byte with a bad x.
  for (auto [prefix, x] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"04", kGx}, {"00", kGx}, {"05", kGx}, {"02", five}}) {
    EXPECT_FALSE(compressedKeyToJwk(keyFromHex(prefix, x))) << prefix << x;
  }
}

TEST(CompressedKey, DiagnosticForm) {
  auto key = *CompressedKey::fromBytes(std::string(33, 'a'));
  EXPECT_EQ(domain::show(key),
            "CompressedKey {unCompressedKey = \"" + std::string(33, 'a') + "\"}");
  std::string nested;
  showsPrec(11, key, nested);
  EXPECT_EQ(nested.front(), '(');
}

}  // namespace
}  // namespace agent::auth
