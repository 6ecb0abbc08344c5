#include "db/sql_value.hpp"

#include <fmt/format.h>

#include "domain/show.hpp"

namespace agent::db {

std::string showSqlValue(const SqlValue& value) {
  switch (value.kind) {
    case SqlKind::Null:
      return "Null";
    case SqlKind::Integer:
      return fmt::format("Integer {}", value.integer);
    case SqlKind::Real:
      return fmt::format("Real {}", value.real);
    case SqlKind::Text:
      return "Text " + domain::showText(value.bytes);
    case SqlKind::Blob: {
      std::string out = "Blob 0x";
      // Reading each byte as unsigned keeps it within 0 to 255, so byte 0xff prints as ff and 0x0a
      // as 0a, two digits each.
      for (unsigned char c : value.bytes) {
        out += fmt::format("{:02x}", c);
      }
      return out;
    }
  }
  return "Null";
}

std::string showSqlValues(const std::vector<SqlValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += showSqlValue(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace agent::db
