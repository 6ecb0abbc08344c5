#pragma once
// Turning bytes from the outside (tool output, file contents) into text.
#include <string>
#include <string_view>

namespace agent::sys {

// The bytes as UTF-8 text: every well-formed sequence is kept, every byte that does not begin or
// continue a well-formed sequence (overlong forms, surrogates and code points above U+10FFFF
// included) becomes U+FFFD.
std::string toUtf8Text(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace agent::sys
