#pragma once
// The agent's settings: the default settings file carried in the program, settings files named on
// the command line merged over it, the "_env:" substitution from the environment, and the decoding
// of the result into AppSettings. The record is built once at start-up and never changes.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/result.hpp"
#include "domain/version.hpp"
#include "sys/logger.hpp"

namespace agent::config {

// Where the web server listens, made from the `host` text.
enum class ListenHostKind {
  AnyAddress,  // "*"
  AnyIPv4,     // "*4"
  OnlyIPv4,    // "!4"
  AnyIPv6,     // "*6"
  OnlyIPv6,    // "!6"
  NamedHost,   // any other text: a host name or an address
};

struct ListenHost {
  ListenHostKind kind = ListenHostKind::AnyIPv4;
  std::string name;  // the host text; empty unless kind is NamedHost

  bool operator==(const ListenHost&) const = default;
};

// Exact, case-sensitive: "*", "*4", "!4", "*6", "!6", else NamedHost with the text.
ListenHost listenHostFromText(std::string_view text);
// The text a ListenHost was made from.
std::string listenHostText(const ListenHost& host);

// A text that must never reach a log line: it has no stream output, and whoever needs the text
// asks for it by name.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  const std::string& reveal() const { return text_; }
  bool operator==(const SecretText&) const = default;

 private:
  std::string text_;
};

struct DatabaseConf {
  std::string databaseFile;  // the versioned file name (versionedDatabaseName)
  std::int32_t databasePoolSize = 0;

  bool operator==(const DatabaseConf&) const = default;
};

struct AppSettings {
  DatabaseConf settingsDatabase;
  ListenHost settingsHost;
  std::uint16_t settingsPort = 0;
  bool settingsIpFromHeader = false;
  bool settingsDetailedLogging = true;
  bool settingsShouldLogAll = false;
  SecretText settingsApPassword;
  std::string settingsApHashName;  // apHashName of the password
  std::string settingsRegistryHost;
  std::uint16_t settingsRegistryPort = 0;
  std::string settingsAgentDir;
  bool settingsDisableAuth = false;
  domain::AppVersionSpecification settingsAppMgrVersionSpec;

  bool operator==(const AppSettings&) const = default;
};

// A one-line description of the settings for logs and test failures; the password is shown as
// "<hidden>".
std::string describeAppSettings(const AppSettings& settings);

// The variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Looks variables up in the process environment.
EnvLookup processEnvironment();

// Raised when the settings cannot be loaded; start-up ends with its text.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default settings file as carried in the program, and the same parsed (once).
std::string_view embeddedSettingsText();
const nlohmann::json& embeddedSettingsValue();

// One YAML document as a generic value, plain scalars typed by the YAML core schema (see
// domain::readYamlValue and domain::PlainScalars::Core): "yes" is text. Nothing when the text is
// not a valid YAML document or goes past the reader's bounds; `error` then receives the reader's
// message.
std::optional<nlohmann::json> parseYamlDocument(std::string_view text,
                                                std::string* error = nullptr);

// `high` merged over `low`: objects key by key (recursively), anything else taken whole from
// `high`.
nlohmann::json mergeSettingsValues(const nlohmann::json& high, const nlohmann::json& low);

// Replaces every string "_env:NAME" or "_env:NAME:default" (at any depth) by the variable's value
// or the default, by the typing rules of the settings file.
nlohmann::json substituteEnvironment(const nlohmann::json& value, const EnvLookup& env);

// Decodes a settings document. The failure is the decoder's message alone (no location).
domain::Result<AppSettings, std::string> decodeAppSettings(const nlohmann::json& document);

// Reads the settings: every argument other than "--soft-reset" names a settings file, the first
// having the highest precedence, all over the default file; then the environment; then decoding.
// A file that cannot be read or parsed: a line naming it through `out`'s raw line writer, then
// SettingsError with the reader's message. A decoding failure: SettingsError "Could not convert
// to expected type: "...
AppSettings loadAppSettings(const std::vector<std::string>& args, const EnvLookup& env,
                            Logger& out);
// The same with the process environment.
AppSettings loadAppSettings(const std::vector<std::string>& args, Logger& out);

// The database file name: d + "-" + agent version, with ".sqlite3" appended unless it already
// ends so: "quobel_agent.sqlite3" gives "quobel_agent.sqlite3-0.0.0.sqlite3".
std::string versionedDatabaseName(std::string_view database);

// "quobel-" + the first four lowercase hex digits of SHA-256 of the UTF-8 text.
std::string apHashName(std::string_view text);

}  // namespace agent::config
