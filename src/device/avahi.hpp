#pragma once
// The Avahi daemon's configuration file and static service files: their exact texts, their fixed
// places, and the listing of the service folder. Nothing here talks to the daemon.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::device {

inline constexpr std::string_view kAvahiDaemonConfPath = "/etc/avahi/avahi-daemon.conf";
inline constexpr std::string_view kAvahiServicesDir = "/etc/avahi/services";

enum class WildcardReplacement { WildcardsEnabled, WildcardsDisabled };

struct AvahiServiceName {
  WildcardReplacement wildcards = WildcardReplacement::WildcardsEnabled;
  std::string name;
};

// The daemon configuration: 18 lines, each ended by a line feed, the first one empty; the host
// name is inserted unchanged on line 3.
std::string avahiDaemonConfText(std::string_view hostName);

// A service-group document. It starts directly with the XML declaration (avahi-daemon rejects a
// file whose declaration is not at its very start) and has no line feed after the last line.
// Values are inserted unchanged; callers pass fixed values that need no XML escaping.
std::string avahiServiceXml(const AvahiServiceName& name, std::string_view serviceType,
                            std::uint16_t port);

// `dir` + "/" + key + ".service".
std::string avahiServiceFilePath(std::string_view key, std::string_view dir = kAvahiServicesDir);

// Both writers replace the file atomically (temporary file in the same folder, flushed, renamed;
// mode 0644) and throw std::system_error on any failure.
void writeAvahiDaemonConf(std::string_view hostName,
                          const std::string& path = std::string(kAvahiDaemonConfPath));
void writeAvahiServiceFile(std::string_view key, const AvahiServiceName& name,
                           std::string_view serviceType, std::uint16_t port,
                           std::string_view dir = kAvahiServicesDir);

// Names (not paths) of every entry of `dir` but "." and "..", in directory order. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> listAvahiServices(std::string_view dir = kAvahiServicesDir);

}  // namespace agent::device
