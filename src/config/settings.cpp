#include "config/settings.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "config/constants.hpp"
#include "domain/encoding.hpp"
#include "domain/json_read.hpp"
#include "domain/yaml_read.hpp"
#include "sys/embedded.hpp"
#include "sys/file.hpp"

namespace agent::config {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Listen host

ListenHost listenHostFromText(std::string_view text) {
  if (text == "*") {
    return {ListenHostKind::AnyAddress, {}};
  }
  if (text == "*4") {
    return {ListenHostKind::AnyIPv4, {}};
  }
  if (text == "!4") {
    return {ListenHostKind::OnlyIPv4, {}};
  }
  if (text == "*6") {
    return {ListenHostKind::AnyIPv6, {}};
  }
  if (text == "!6") {
    return {ListenHostKind::OnlyIPv6, {}};
  }
  // Nothing is checked here: an empty text or a misspelt wildcard such as "*5" also becomes a host
  // name.
  return {ListenHostKind::NamedHost, std::string(text)};
}

std::string listenHostText(const ListenHost& host) {
  switch (host.kind) {
    case ListenHostKind::AnyAddress:
      return "*";
    case ListenHostKind::AnyIPv4:
      return "*4";
    case ListenHostKind::OnlyIPv4:
      return "!4";
    case ListenHostKind::AnyIPv6:
      return "*6";
    case ListenHostKind::OnlyIPv6:
      return "!6";
    case ListenHostKind::NamedHost:
      return host.name;
  }
  // Reached only if kind holds a value outside the enumerators; every listed kind has returned by
  // now.
  return host.name;
}

std::string describeAppSettings(const AppSettings& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::ostringstream out;
  out << "database=" << s.settingsDatabase.databaseFile
      << " poolsize=" << s.settingsDatabase.databasePoolSize
      << " host=" << listenHostText(s.settingsHost) << " port=" << s.settingsPort
      << " ip-from-header=" << flag(s.settingsIpFromHeader)
      << " detailed-logging=" << flag(s.settingsDetailedLogging)
      << " should-log-all=" << flag(s.settingsShouldLogAll) << " ap-password=<hidden>"
      << " ap-hash-name=" << s.settingsApHashName << " registry=" << s.settingsRegistryHost << ":"
      << s.settingsRegistryPort << " agent-dir=" << s.settingsAgentDir
      << " disable-auth=" << flag(s.settingsDisableAuth) << " app-mgr-version-spec="
      << domain::renderAppVersionSpecification(s.settingsAppMgrVersionSpec);
  return out.str();
}

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The text is copied at once because the pointer from getenv may stop being valid when the
    // environment is changed.
    if (const char* value = std::getenv(name.c_str())) {
      return std::string(value);
    }
    return std::nullopt;
  };
}

// ---------------------------------------------------------------------------------------------
// YAML as a generic value

std::optional<json> parseYamlDocument(std::string_view text, std::string* error) {
  try {
    return domain::readYamlValue(text, domain::PlainScalars::Core);
  } catch (const domain::YamlError& e) {
    if (error) {
      *error = e.what();
    }
    return std::nullopt;
  }
}

std::string_view embeddedSettingsText() {
  auto text = findEmbedded(embedded_config(), "settings.yml");
  return text ? *text : std::string_view{};
}

const json& embeddedSettingsValue() {
  // If the lambda throws, the static stays uninitialised and the next call parses again.
  static const json value = [] {
    std::string error;
    auto v = parseYamlDocument(embeddedSettingsText(), &error);
    if (!v) {
      throw SettingsError("the default settings file does not parse: " + error);
    }
    return *v;
  }();
  return value;
}

json mergeSettingsValues(const json& high, const json& low) {
  // Arrays, scalars and null in `high` replace the lower value entirely. An explicit null
  // therefore hides a default instead of falling back to it.
  if (!high.is_object() || !low.is_object()) {
    return high;
  }
  // Starting from `low` keeps the keys that `high` does not mention. For example, {"database":
  // {"poolsize": 5}} over {"database": {"database": "a", "poolsize": 10}} keeps "a" and changes
  // only the pool size to 5.
  json out = low;
  for (const auto& [key, value] : high.items()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = value;
    } else {
      *it = mergeSettingsValues(value, *it);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Environment substitution

namespace {

constexpr std::string_view kEnvPrefix = "_env:";

// The caller must have checked that `s` starts with the prefix, since it is cut off unseen. Only
// the first colon after it separates name from default: "_env:HOST:a:b" gives the name HOST and
// the default "a:b".
json substituteString(const std::string& s, const EnvLookup& env) {
  std::string_view rest(s);
  rest.remove_prefix(kEnvPrefix.size());
  auto colon = rest.find(':');
  std::string name(rest.substr(0, colon));
  std::optional<json> fallback;
  if (colon != std::string_view::npos) {
    std::string text(rest.substr(colon + 1));
    // The default is typed like a value in a settings file, so "_env:PORT:8080" falls back to the
    // number 8080, not to a text.
    fallback = parseYamlDocument(text).value_or(json(text));
  }
  if (auto value = env(name)) {
    // A text default keeps the variable's text as it is (a numeric password stays text); a
    // default that is no valid YAML document stands as a text, so it counts as one.
    if (fallback && fallback->is_string()) {
      return *value;
    }
    // Without a text default the variable is typed as YAML: PORT=8080 becomes a number that
    // readWord16 accepts. Text that does not parse is kept as a string.
    return parseYamlDocument(*value).value_or(json(*value));
  }
  // An unset variable without a default becomes null, which readOptionalBool treats as absent but
  // readIntegral rejects.
  return fallback.value_or(json(nullptr));
}

}  // namespace

// Only values are substituted, never object keys. What a variable or default supplies is not
// scanned again, so an "_env:" text arriving that way stays as it is.
json substituteEnvironment(const json& value, const EnvLookup& env) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.starts_with(kEnvPrefix)) {
      return substituteString(s, env);
    }
    return value;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, v] : value.items()) {
      out[key] = substituteEnvironment(v, env);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) {
      out.push_back(substituteEnvironment(v, env));
    }
    return out;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

using domain::JsonIn;

// An integral number within [lo, hi], else the range message with the label.
std::int64_t readIntegral(const JsonIn& in, std::string_view label, std::int64_t lo,
                          std::int64_t hi) {
  const json& j = in.json();
  if (!j.is_number()) {
    in.failExpected(label);
  }
  // This test must come before is_number_integer, which is also true for unsigned numbers.
  // Comparing as unsigned keeps huge values from wrapping to negative ones. `lo` needs no check
  // because both callers pass zero or less.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(hi)) {
      return static_cast<std::int64_t>(u);
    }
  } else if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i >= lo && i <= hi) {
      return i;
    }
  } else {
    double d = j.get<double>();
    // A whole number written as a float is accepted, so 8080.0 reads as 8080 while 8080.5 fails.
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined.
    if (std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(lo) &&
        d <= static_cast<double>(hi)) {
      return static_cast<std::int64_t>(d);
    }
  }
  in.fail(std::string(label) + " is either floating or will cause over or underflow: " + j.dump());
}

std::uint16_t readWord16(const JsonIn& in) {
  return static_cast<std::uint16_t>(readIntegral(in, "Word16", 0, 65535));
}

std::int32_t readInt(const JsonIn& in) {
  return static_cast<std::int32_t>(readIntegral(in, "Int", std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()));
}

// Null counts as absent, so an "_env:NAME" whose variable is unset yields the default. A value of
// another type is still an error.
bool readOptionalBool(const JsonIn& object, std::string_view key, bool absent) {
  auto member = object.optionalMember(key);
  if (!member || member->json().is_null()) {
    return absent;
  }
  return member->requireBoolean("Bool");
}

// Members are read one after another, so a document with several mistakes reports the first one in
// this order.
AppSettings readAppSettings(const JsonIn& in) {
  in.requireObject("AppSettings");
  AppSettings s;
  JsonIn database = in.member("database");
  database.requireObject("database conf");
  std::string file = domain::readText(database.member("database"));
  std::int32_t poolSize = readInt(database.member("poolsize"));
  // The version is added to the name here, so users of databaseFile must not pass it through
  // versionedDatabaseName again.
  s.settingsDatabase = DatabaseConf{versionedDatabaseName(file), poolSize};
  s.settingsHost = listenHostFromText(in.member("host").requireString("String"));
  s.settingsPort = readWord16(in.member("port"));
  s.settingsIpFromHeader = in.member("ip-from-header").requireBoolean("Bool");
  s.settingsDetailedLogging = readOptionalBool(in, "detailed-logging", true);
  s.settingsShouldLogAll = readOptionalBool(in, "should-log-all", false);
  std::string password = domain::readText(in.member("ap-password"));
  s.settingsRegistryHost = domain::readText(in.member("registry-host"));
  s.settingsRegistryPort = readWord16(in.member("registry-port"));
  s.settingsAgentDir = domain::readText(in.member("agent-dir"));
  s.settingsDisableAuth = in.member("disable-auth").requireBoolean("Bool");
  JsonIn spec = in.member("app-mgr-version-spec");
  const std::string& specText = spec.requireString(domain::kAppVersionSpecParserName);
  s.settingsAppMgrVersionSpec = domain::appVersionSpecificationParser(spec, specText);
  // The hash name has to be taken before the next line moves the password away.
  s.settingsApHashName = apHashName(password);
  s.settingsApPassword = SecretText(std::move(password));
  return s;
}

}  // namespace

domain::Result<AppSettings, std::string> decodeAppSettings(const json& document) {
  auto r = domain::runJsonReader(document, readAppSettings);
  if (!r) {
    return domain::failure(std::move(r.error().message));
  }
  return std::move(r).value();
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

// `error` is filled either by the YAML reader or by the catch below, so both kinds of failure
// leave through the same log line and exception.
json readSettingsFile(const std::string& path, Logger& out) {
  std::string error;
  std::optional<json> value;
  try {
    // Any failure to open or read (a folder, an I/O error) counts as unreadable: a file read
    // only in part must never be taken for an empty or shorter one.
    value = parseYamlDocument(sys::readWholeFile(path), &error);
  } catch (const std::system_error& e) {
    error = path + ": cannot read file: " + e.code().message();
  }
  if (!value) {
    out.writeLine("Could not load settings file: " + path + "\n");
    throw SettingsError(error);
  }
  return *value;
}

}  // namespace

AppSettings loadAppSettings(const std::vector<std::string>& args, const EnvLookup& env,
                            Logger& out) {
  std::vector<json> sources;
  // All files are read before any merging, so one bad file stops the load even if others would
  // override everything in it.
  for (const auto& arg : args) {
    if (arg != "--soft-reset") {
      sources.push_back(readSettingsFile(arg, out));
    }
  }
  // This is a copy; the shared parsed defaults stay unchanged for later calls.
  json merged = embeddedSettingsValue();
  // Walking backwards merges the first argument last, so it wins. With port 1 in the first file
  // and port 2 in the second, the port becomes 2 and then 1.
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    merged = mergeSettingsValues(*it, merged);
  }
  auto decoded = decodeAppSettings(substituteEnvironment(merged, env));
  if (!decoded) {
    throw SettingsError("Could not convert to expected type: " + decoded.error());
  }
  return std::move(decoded).value();
}

AppSettings loadAppSettings(const std::vector<std::string>& args, Logger& out) {
  return loadAppSettings(args, processEnvironment(), out);
}

// ---------------------------------------------------------------------------------------------
// Derived names

std::string versionedDatabaseName(std::string_view database) {
  std::string t = std::string(database) + "-" + domain::renderAppVersion(agentVersion());
  // The ending is tested after the version was added, so "data" becomes "data-0.0.0.sqlite3".
  if (!t.ends_with(".sqlite3")) {
    t += ".sqlite3";
  }
  return t;
}

std::string apHashName(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return "quobel-" + domain::encodeHex(std::string_view(reinterpret_cast<const char*>(digest), 2));
}

}  // namespace agent::config
