#pragma once
// Byte-to-text encodings used in more than one place: hexadecimal and unpadded base64url.
#include <optional>
#include <string>
#include <string_view>

namespace agent::domain {

// Two lower-case hexadecimal digits for every byte.
std::string encodeHex(std::string_view bytes);

// base64url without padding (RFC 7515). Padding, characters outside the alphabet, a length of
// 4k+1 and unused low bits that are not zero all fail: every byte string has one encoding.
std::optional<std::string> decodeBase64Url(std::string_view text);
std::string encodeBase64Url(std::string_view bytes);

}  // namespace agent::domain
