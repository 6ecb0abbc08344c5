#pragma once
// Client-side sessions: the session travels in the cookie "_SESSION", encrypted and authenticated
// with AES-256-GCM under a key kept in a 96-byte key file.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent::web {

inline constexpr std::string_view kSessionCookieName = "_SESSION";
inline constexpr std::string_view kDefaultSessionKeyFile = "config/client_session_key.aes";
inline constexpr std::size_t kSessionKeySize = 96;
inline constexpr std::chrono::seconds kSessionTimeout{120 * 60};

using SessionMap = std::map<std::string, std::string>;

// Reads the key file; when it is missing or does not hold exactly 96 bytes, writes a fresh key of
// 96 bytes from the system's cryptographic random source (a temporary file of mode 0600 renamed
// into place) and returns that. Throws std::system_error when the file can be neither read as a
// key nor written (for example when its folder does not exist).
std::string loadOrCreateSessionKey(const std::filesystem::path& keyFile);

class SessionBackend {
 public:
  explicit SessionBackend(std::string key);  // 96 bytes

  // The session of a request's cookie value; an empty session when the value is missing, does not
  // decrypt, or has expired at `now`.
  SessionMap load(std::optional<std::string_view> cookieValue, std::time_t now) const;
  // The cookie value carrying `session`, valid until `expiry`.
  std::string seal(const SessionMap& session, std::time_t expiry) const;
  // The whole Set-Cookie value: "_SESSION=...; Path=/; Expires=...; HttpOnly; Secure". The same
  // session and expiry second on one thread get the same value again.
  std::string setCookie(const SessionMap& session, std::time_t now) const;

 private:
  std::string sealPlain(std::string_view plain) const;

  std::string key_;
};

// The value of cookie `name` in a Cookie header ("a=1; _SESSION=xyz").
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace agent::web
