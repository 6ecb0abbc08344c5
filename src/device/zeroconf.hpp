#pragma once
// The zero-configuration announcement: a host name derived from the product key, and the Avahi
// files that announce the agent's HTTPS API under it.
#include <cstdint>
#include <string>
#include <string_view>

#include "device/avahi.hpp"
#include "sys/process.hpp"

namespace agent::context {
class AgentCtx;
}

namespace agent::device {

inline constexpr std::string_view kHostNamePrefix = "quobel-";
inline constexpr std::string_view kZeroConfServiceType = "_http._tcp";
inline constexpr std::string_view kAvahiUnit = "avahi-daemon";

// "quobel-" and the first 4 bytes of SHA-256(productKey) in lower-case hex: 15 characters. The
// key is hashed exactly as given.
std::string hostNameFromProductKey(std::string_view productKey);

// The host name of this device, from the product key file read anew. Throws
// auth::ProductKeyError when the product key cannot be read.
std::string zeroConfHostName();

// An entry name without its last dot and what follows ("a.b.c" -> "a.b", "a" -> "a",
// ".x" -> "").
std::string_view withoutExtension(std::string_view name);

struct AvahiPaths {
  std::string daemonConf = std::string(kAvahiDaemonConfPath);
  std::string servicesDir = std::string(kAvahiServicesDir);
};

// Writes the daemon configuration for `hostName` (always), writes this host's service file
// ("%h" with wildcards, "_http._tcp", `port`) unless an entry whose name without extension is
// the host name is already in the service folder, then restarts avahi-daemon. The status of
// systemctl is not looked at; every other failure is thrown and ends the sequence there.
void publishZeroConf(std::string_view hostName, std::uint16_t port, sys::ProcessRunner& runner,
                     const AvahiPaths& paths = {});

// The announcement of the start-up: the host name from the product key, the port setting.
void publishZeroConf(context::AgentCtx& ctx, sys::ProcessRunner& runner);

}  // namespace agent::device
