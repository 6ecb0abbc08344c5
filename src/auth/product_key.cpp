/*
 * Reads the product key from its file and compares two such keys. getProductKey checks the file's
 * whole text before it takes the first line, so a byte that is not UTF-8 fails the read even on a
 * later line.
 */
#include "auth/product_key.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "config/constants.hpp"
#include "domain/utf8.hpp"

namespace agent::auth {

std::string productKeyPath() { return std::string(config::agentDir()) + "/product_key"; }

std::optional<std::string> firstLine(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // Without a line feed find gives npos and substr takes the whole text, so "abc" and "abc\n" both
  // give "abc".
  return std::string(text.substr(0, text.find('\n')));
}

std::string getProductKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ProductKeyError("cannot open the product key file " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw ProductKeyError("cannot read the product key file " + path);
  }
  std::string whole = text.str();
  if (!domain::isValidUtf8(whole)) {
    throw ProductKeyError("the product key file " + path + " is not UTF-8 text");
  }
  auto line = firstLine(whole);
  if (!line) {
    throw ProductKeyError("the product key file " + path + " is empty");
  }
  return *line;
}

// Hashing brings both texts to 32 bytes, so CRYPTO_memcmp can compare keys of different lengths.
bool sameProductKey(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

}  // namespace agent::auth
