#pragma once
// Pure helpers for request targets: splitting a path into decoded pieces, reading a query string,
// and percent-encoding for the way back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Splits a raw target at its first "?" into the path and the query (without "?").
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// Percent-decodes; a "%" not followed by two hexadecimal digits stays as it is. With
// `plusIsSpace` a "+" becomes a blank (query strings).
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

// The path pieces of a raw path: the leading "/" dropped, the rest split at every "/", each piece
// percent-decoded. "" and "/" give no pieces; "/a/" gives "a" and an empty piece.
std::vector<std::string> decodePathPieces(std::string_view path);

// Percent-encodes (upper-case hex) everything but ASCII letters, digits, "-", ".", "_", "~" and
// the characters of `alsoKeep`.
std::string percentEncode(std::string_view text, std::string_view alsoKeep = {});

// Reads "a=1&b&c=x%20y": pieces split at "&", key and value split at the first "=" and decoded;
// empty pieces are skipped and a piece without "=" has an empty value.
QueryParams parseQuery(std::string_view rawQuery);

// The value of the first parameter named `name` (names compared decoded): none when no parameter
// has that name, or when the first that has it has no "=" ("b" in "a=1&b&b=2"); "b=" has the
// empty value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace agent::http
