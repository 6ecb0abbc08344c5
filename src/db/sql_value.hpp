#pragma once
// One column value as SQLite stores it, with its display form for failure texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace agent::db {

enum class SqlKind { Null, Integer, Real, Text, Blob };

struct SqlValue {
  SqlKind kind = SqlKind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text (UTF-8) or Blob

  static SqlValue null() { return {}; }
  static SqlValue ofInteger(std::int64_t v) { return {SqlKind::Integer, v, 0, {}}; }
  static SqlValue ofReal(double v) { return {SqlKind::Real, 0, v, {}}; }
  static SqlValue ofText(std::string v) { return {SqlKind::Text, 0, 0, std::move(v)}; }
  static SqlValue ofBlob(std::string v) { return {SqlKind::Blob, 0, 0, std::move(v)}; }

  bool operator==(const SqlValue&) const = default;
};

// Display forms: Null, Integer 5, Real 1.5, Text "abc", Blob 0x0a0b; a list as [v1,v2].
std::string showSqlValue(const SqlValue& value);
std::string showSqlValues(const std::vector<SqlValue>& values);

// The standard conversion of a stored value into bytes: a blob gives its bytes, a text its UTF-8
// bytes; any other kind is refused.
inline domain::Result<std::string, std::string> sqlValueToBytes(const SqlValue& value) {
  if (value.kind == SqlKind::Blob || value.kind == SqlKind::Text) {
    return value.bytes;
  }
  return domain::failure("expected a blob or a text, received " + showSqlValue(value));
}

}  // namespace agent::db
