#pragma once
// The owner's public key as a column value.
#include <string>

#include "db/sql_value.hpp"
#include "domain/compressed_key.hpp"
#include "domain/result.hpp"

namespace agent::db {

// The stored form: a blob of the 33 bytes.
inline SqlValue compressedKeyToPersistValue(const domain::CompressedKey& key) {
  return SqlValue::ofBlob(key.byteString());
}

// A stored value as a key: a blob (or a text, as its UTF-8 bytes) of exactly 33 bytes; another
// length fails with "Invalid Size"; a kind that does not convert to bytes fails with that
// conversion's message.
inline domain::Result<domain::CompressedKey, std::string> compressedKeyFromPersistValue(
    const SqlValue& value) {
  auto bytes = sqlValueToBytes(value);
  if (!bytes) {
    return domain::failure(bytes.error());
  }
  auto key = domain::CompressedKey::fromBytes(*bytes);
  if (!key) {
    return domain::failure(std::string("Invalid Size"));
  }
  return *key;
}

}  // namespace agent::db
