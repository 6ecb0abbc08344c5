#pragma once
// The device's Tor onion address, read from the hidden service's host-name file.
#include <string>
#include <string_view>

#include "web/handler.hpp"

namespace agent::device {

inline constexpr std::string_view kTorHostnamePath = "/var/lib/tor/quobel-agent/hostname";

// `text` (UTF-8) without leading and trailing white space: U+0009..U+000D, U+0020, U+00A0 and the
// space separators U+1680, U+2000..U+200A, U+202F, U+205F, U+3000. Inner characters, line breaks
// included, stay.
std::string trimTorHostname(std::string_view text);

// The trimmed contents of the host-name file, read anew. Throws std::system_error when the file
// cannot be opened or read and std::runtime_error when it is not UTF-8 text.
std::string readTorHostname(const std::string& path = std::string(kTorHostnamePath));

// {"torAddress": <address>}.
std::string torAddressJson(std::string_view address);

// GET /v0/tor: answers anyone with the address; a missing file escapes as an error (500).
http::Response getTorAddressR(const web::HandlerContext& ctx);

}  // namespace agent::device
