#include "device/avahi.hpp"

#include <filesystem>

#include "sys/file.hpp"

namespace agent::device {

namespace {

// /etc/avahi files are the daemon's configuration: readable by all, writable by root.
constexpr mode_t kAvahiFileMode = 0644;

}  // namespace

std::string avahiDaemonConfText(std::string_view hostName) {
  std::string text = "\n[server]\nhost-name=";
  text += hostName;
  text +=
      "\n"
      "domain-name=local\n"
      "use-ipv4=yes\n"
      "use-ipv6=no\n"
      "allow-interfaces=wlan0\n"
      "ratelimit-interval-usec=100000\n"
      "ratelimit-burst=1000\n"
      "\n"
      "[wide-area]\n"
      "enable-wide-area=yes\n"
      "\n"
      "[publish]\n"
      "\n"
      "[reflector]\n"
      "\n"
      "[rlimits]\n";
  return text;
}

std::string avahiServiceXml(const AvahiServiceName& name, std::string_view serviceType,
                            std::uint16_t port) {
  // The quotes belong to these values, because the template below ends right after the equals
  // sign. A value outside the enumeration would leave the attribute without any text.
  std::string_view wildcard;
  switch (name.wildcards) {
    case WildcardReplacement::WildcardsEnabled:
      wildcard = "\"yes\"";
      break;
    case WildcardReplacement::WildcardsDisabled:
      wildcard = "\"no\"";
      break;
  }
  // The declaration has to be the first characters of the text, so nothing may be put before it,
  // not even a line feed.
  std::string text =
      "<?xml version=\"1.0\" standalone='no'?><!--*-nxml-*-->\n"
      "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
      "<service-group>\n"
      "    <name replace-wildcards=";
  text += wildcard;
  text += ">";
  text += name.name;
  text += "</name>\n    <service protocol=\"ipv4\">\n        <type>";
  text += serviceType;
  text += "</type>\n        <port>";
  text += std::to_string(port);
  text += "</port>\n    </service>\n</service-group>";
  return text;
}

std::string avahiServiceFilePath(std::string_view key, std::string_view dir) {
  std::string path(dir);
  path += "/";
  path += key;
  path += ".service";
  return path;
}

void writeAvahiDaemonConf(std::string_view hostName, const std::string& path) {
  sys::writeFileAtomic(path, avahiDaemonConfText(hostName), kAvahiFileMode);
}

void writeAvahiServiceFile(std::string_view key, const AvahiServiceName& name,
                           std::string_view serviceType, std::uint16_t port, std::string_view dir) {
  // The key is the file's identity: writing again with the same key and folder replaces the
  // earlier service file, and another key adds one beside it.
  sys::writeFileAtomic(avahiServiceFilePath(key, dir), avahiServiceXml(name, serviceType, port),
                       kAvahiFileMode);
}

std::vector<std::string> listAvahiServices(std::string_view dir) {
  std::vector<std::string> names;
  // Entries are not filtered by suffix or type, so a subfolder or a file without .service is
  // listed too.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dir))) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace agent::device
