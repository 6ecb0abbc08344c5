#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/constants.hpp"
#include "config/paths.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace agent::config {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The returned function owns the map, so it outlives the caller's argument. A variable set to
// empty text gives an empty string, not nullopt; substitution treats the two differently.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

using agent::testing::RecordingLogger;
using agent::testing::TempDir;

// Loads with the given files (their YAML texts) and variables; the error text when it fails.
struct Loaded {
  std::optional<AppSettings> settings;
  std::string error = {};
  // What the loader wrote to its logger, filled in whether or not loading succeeded.
  std::string output;
};
Loaded loadArgs(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  Loaded out;
  RecordingLogger stdoutText;
  // Only SettingsError becomes a result; an exception of another type escapes and fails the test.
  try {
    out.settings = loadAppSettings(args, envOf(std::move(env)), stdoutText);
  } catch (const SettingsError& e) {
    out.error = e.what();
  }
  out.output = stdoutText.raw();
  return out;
}
Loaded load(const std::vector<std::string>& files, std::map<std::string, std::string> env = {}) {
  // The files vanish when this function returns. That is late enough, because loadArgs has
  // finished reading them by then.
  TempDir dir;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Files are named s0.yml, s1.yml and so on, and passed in the same order, which matters
    // because the first file has priority.
    args.push_back(dir.write("s" + std::to_string(i) + ".yml", files[i]));
  }
  return loadArgs(args, std::move(env));
}

TEST(Settings, DefaultsWithoutArgumentsOrEnvironment) {
  // An argument that looks like an option must change nothing: taken as a file name, it would end
  // loading with a message in the output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--soft-reset"}}) {
    RecordingLogger out;
    AppSettings s = loadAppSettings(args, envOf({}), out);
    EXPECT_EQ(s.settingsDatabase.databaseFile, "quobel_agent.sqlite3-0.0.0.sqlite3");
    EXPECT_EQ(s.settingsDatabase.databasePoolSize, 10);
    EXPECT_EQ(s.settingsHost, (ListenHost{ListenHostKind::AnyIPv4, ""}));
    EXPECT_EQ(s.settingsPort, 3000);
    EXPECT_FALSE(s.settingsIpFromHeader);
    EXPECT_TRUE(s.settingsDetailedLogging);
    EXPECT_FALSE(s.settingsShouldLogAll);
    // The default password is checked by length and not against a fixed text; the hash name must
    // be derived from that same password.
    EXPECT_EQ(s.settingsApPassword.reveal().size(), 21u);
    EXPECT_EQ(s.settingsApHashName, apHashName(s.settingsApPassword.reveal()));
    EXPECT_FALSE(s.settingsRegistryHost.empty());
    EXPECT_EQ(s.settingsRegistryPort, 443);
    EXPECT_EQ(s.settingsAgentDir, "/root/agent");
    EXPECT_FALSE(s.settingsDisableAuth);
    EXPECT_EQ(domain::renderAppVersionSpecification(s.settingsAppMgrVersionSpec), ">=0.0.0");
    EXPECT_EQ(out.raw(), "");
  }
}

// One check of a loaded settings record.
using Check = std::function<void(const AppSettings&)>;

struct EnvCase {
  std::string name;
  std::map<std::string, std::string> env;
  Check check;             // when loading succeeds
  std::string error = {};  // the expected failure text otherwise
};

TEST(Settings, EnvironmentOverridesAndTheirTyping) {
  const std::string conv = "Could not convert to expected type: ";
  // The failures are of two kinds. "abc" is read as text and refused by type, while 70000, -1 and
  // 80.5 are numbers that do not fit Word16, which holds whole numbers from 0 to 65535. Int ends
  // at 2147483647, so 2147483648 is one too many. AP_PASSWORD goes the other way: 12345 stays text
  // although it looks like a number.
  const std::vector<EnvCase> cases = {
      {"port number", {{"YESOD_PORT", "8080"}}, [](auto& s) { EXPECT_EQ(s.settingsPort, 8080); }},
      {"port text", {{"YESOD_PORT", "abc"}}, nullptr, conv + "expected Word16, encountered String"},
      {"port too big",
       {{"YESOD_PORT", "70000"}},
       nullptr,
       conv + "Word16 is either floating or will cause over or underflow: 70000"},
      {"port negative",
       {{"REGISTRY_PORT", "-1"}},
       nullptr,
       conv + "Word16 is either floating or will cause over or underflow: -1"},
      {"port fraction",
       {{"YESOD_PORT", "80.5"}},
       nullptr,
       conv + "Word16 is either floating or will cause over or underflow: 80.5"},
      {"pool size beyond Int",
       {{"YESOD_SQLITE_POOLSIZE", "2147483648"}},
       nullptr,
       conv + "Int is either floating or will cause over or underflow: 2147483648"},
      {"pool size zero is decoded",
       {{"YESOD_SQLITE_POOLSIZE", "0"}},
       [](auto& s) { EXPECT_EQ(s.settingsDatabase.databasePoolSize, 0); }},
      {"numeric password stays text",
       {{"AP_PASSWORD", "12345"}},
       [](auto& s) { EXPECT_EQ(s.settingsApPassword.reveal(), "12345"); }},
      {"password text is not YAML-read",
       {{"AP_PASSWORD", "a: b"}},
       [](auto& s) { EXPECT_EQ(s.settingsApPassword.reveal(), "a: b"); }},
      {"boolean", {{"DISABLE_AUTH", "true"}}, [](auto& s) { EXPECT_TRUE(s.settingsDisableAuth); }},
      {"boolean as word",
       {{"YESOD_IP_FROM_HEADER", "maybe"}},
       nullptr,
       conv + "expected Bool, encountered String"},
      {"database name",
       {{"YESOD_SQLITE_DATABASE", "agent"}},
       [](auto& s) { EXPECT_EQ(s.settingsDatabase.databaseFile, "agent-0.0.0.sqlite3"); }},
      {"database name with extension",
       {{"YESOD_SQLITE_DATABASE", "keys.sqlite3"}},
       [](auto& s) { EXPECT_EQ(s.settingsDatabase.databaseFile, "keys.sqlite3-0.0.0.sqlite3"); }},
      {"host kinds from text",
       {{"YESOD_HOST", "!4"}},
       [](auto& s) { EXPECT_EQ(s.settingsHost.kind, ListenHostKind::OnlyIPv4); }},
      {"named host",
       {{"YESOD_HOST", "127.0.0.1"}},
       [](auto& s) {
         // Text that matches none of the wildcard forms is kept as the name of the host.
         EXPECT_EQ(s.settingsHost, (ListenHost{ListenHostKind::NamedHost, "127.0.0.1"}));
       }},
      {"version spec",
       {{"APP_MGR_VERSION_SPEC", "^1.2.3"}},
       [](auto& s) {
         EXPECT_EQ(domain::renderAppVersionSpecification(s.settingsAppMgrVersionSpec), "^1.2.3");
       }},
      {"bad version spec",
       {{"APP_MGR_VERSION_SPEC", "1.2"}},
       nullptr,
       conv + domain::appVersionSpecificationParser("1.2").error().message},
      {"registry and agent dir",
       {{"REGISTRY_HOST", "registry.test"}, {"REGISTRY_PORT", "8443"}, {"AGENT_DIR", "/srv/a"}},
       [](auto& s) {
         EXPECT_EQ(s.settingsRegistryHost, "registry.test");
         EXPECT_EQ(s.settingsRegistryPort, 8443);
         EXPECT_EQ(s.settingsAgentDir, "/srv/a");
         EXPECT_EQ(agentDir(), "/root/agent");  // the constant does not follow the setting
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No files are given, so just the built-in defaults and these variables take part.
    Loaded r = load({}, c.env);
    if (c.check) {
      // The test has to stop here when loading failed, because the next line dereferences the
      // settings.
      ASSERT_TRUE(r.settings) << r.error;
      c.check(*r.settings);
    } else {
      EXPECT_FALSE(r.settings);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// A null check marks a case that must fail with exactly the given error; the files are listed from
// highest to lowest priority.
struct FileCase {
  std::string name;
  std::vector<std::string> files;
  Check check;
  std::string error = {};
};

TEST(Settings, FilesMergedOverTheDefaults) {
  const std::string conv = "Could not convert to expected type: ";
  // Several cases fix the order of decoding. With port, host and agent-dir all of the wrong type
  // the error is the one for host, and a bad pool size is reported before a bad host. Quotes
  // matter in a file: '8443' stays text and is refused as a port.
  const std::vector<FileCase> cases = {
      {"one key",
       {"port: 8443\n"},
       [](auto& s) {
         EXPECT_EQ(s.settingsPort, 8443);
         EXPECT_EQ(s.settingsDatabase.databasePoolSize, 10);
         EXPECT_EQ(s.settingsHost.kind, ListenHostKind::AnyIPv4);
       }},
      {"nested objects merge",
       {"database:\n  poolsize: 4\n"},
       [](auto& s) {
         // The file gives poolsize alone, so the name still comes from the default object beneath
         // it, with the version suffix added on decoding.
         EXPECT_EQ(s.settingsDatabase, (DatabaseConf{"quobel_agent.sqlite3-0.0.0.sqlite3", 4}));
       }},
      {"a string replaces the object",
       {"database: flat\n"},
       nullptr,
       conv + "expected database conf, encountered String"},
      {"first file wins",
       {"port: 1111\n", "port: 2222\nhost: '*6'\n"},
       [](auto& s) {
         // Priority works per key: the first file settles the port, and the second still supplies
         // the host that the first leaves out.
         EXPECT_EQ(s.settingsPort, 1111);
         EXPECT_EQ(s.settingsHost.kind, ListenHostKind::AnyIPv6);
       }},
      {"null optional boolean",
       {"detailed-logging: null\nshould-log-all: true\n"},
       [](auto& s) {
         // A null counts as not given, so the field falls back to true.
         EXPECT_TRUE(s.settingsDetailedLogging);
         EXPECT_TRUE(s.settingsShouldLogAll);
       }},
      {"optional boolean given as text",
       {"should-log-all: 'true'\n"},
       nullptr,
       conv + "expected Bool, encountered String"},
      {"file values take part in substitution",
       {"agent-dir: _env:UNSET_AGENT_DIR\n"},
       nullptr,
       conv + "expected Text, encountered Null"},
      {"quoted number is text",
       {"port: '8443'\n"},
       nullptr,
       conv + "expected Word16, encountered String"},
      {"unknown keys ignored",
       {"copyright: x\nwhatever: [1, 2]\n"},
       [](auto& s) { EXPECT_EQ(s.settingsPort, 3000); }},
      {"first fault in decoding order wins",
       {"port: x\nhost: 5\nagent-dir: 7\n"},
       nullptr,
       conv + "expected String, encountered Number"},
      {"pool size fault before host",
       {"host: 5\ndatabase:\n  poolsize: 1.5\n"},
       nullptr,
       conv + "Int is either floating or will cause over or underflow: 1.5"},
      {"whole document not an object",
       {"- a\n- b\n"},
       nullptr,
       conv + "expected AppSettings, encountered Array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded r = load(c.files);
    if (c.check) {
      ASSERT_TRUE(r.settings) << r.error;
      c.check(*r.settings);
    } else {
      EXPECT_FALSE(r.settings);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(Settings, DecodeReportsAbsentKeysInOrder) {
  // Placeholders are texts, so they have to be replaced before decoding; a port still in that form
  // would fail by type.
  json doc = substituteEnvironment(embeddedSettingsValue(), envOf({}));
  ASSERT_TRUE(decodeAppSettings(doc));
  // Removing keys one by one, last first, always reports the earliest absent key in the order.
  const std::vector<std::string> lastFirst = {
      "app-mgr-version-spec", "disable-auth",   "agent-dir", "registry-port", "registry-host",
      "ap-password",          "ip-from-header", "port",      "host",
  };
  for (const auto& key : lastFirst) {
    // Erased keys stay erased. Once port is removed, ip-from-header and the others before it in
    // the list are absent too, yet port is the one reported.
    doc.erase(key);
    auto r = decodeAppSettings(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "key \"" + key + "\" not present");
  }
  // A fresh document is needed because the loop has emptied the first one. Erasing poolsize alone
  // leaves the database object in place, so the inner key is named; erasing the object then names
  // the outer one.
  json noPool = substituteEnvironment(embeddedSettingsValue(), envOf({}));
  noPool["database"].erase("poolsize");
  EXPECT_EQ(decodeAppSettings(noPool).error(), "key \"poolsize\" not present");
  noPool.erase("database");
  EXPECT_EQ(decodeAppSettings(noPool).error(), "key \"database\" not present");
}

TEST(Settings, UnreadableFilesEndLoadingNamingTheFile) {
  TempDir dir;
  std::string missing = (dir.path() / "missing.yml").string();
  // The list is never closed, so this file can be read but not parsed.
  std::string malformed = dir.write("bad.yml", "port: [1, 2\n");
  // A folder opens but fails at the first read; /proc/self/mem fails its read at offset 0.
  std::string folder = dir.path().string();
  for (const std::string& path : {missing, malformed, folder, std::string("/proc/self/mem")}) {
    Loaded r = loadArgs({path});
    EXPECT_FALSE(r.settings) << path;
    // The path goes to the output, while the exception carries the reason; both are needed to find
    // the fault.
    EXPECT_EQ(r.output, "Could not load settings file: " + path + "\n");
    // The reader's message, never the decoder's (which is what an empty document would give).
    EXPECT_EQ(r.error.find("Could not convert"), std::string::npos) << r.error;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(Settings, PasswordNeverInDescription) {
  Loaded r = load({}, {{"AP_PASSWORD", "s3cret-Pass"}});
  ASSERT_TRUE(r.settings);
  std::string text = describeAppSettings(*r.settings);
  EXPECT_EQ(text.find("s3cret-Pass"), std::string::npos) << text;
  // Looking for the port as well keeps an empty description from passing.
  EXPECT_NE(text.find("port=3000"), std::string::npos) << text;
}

TEST(Settings, EnvironmentSubstitutionRules) {
  auto env = envOf({{"SET_NUM", "42"}, {"SET_TEXT", "abc"}, {"SET_BAD", "*x"}, {"SET_EMPTY", ""}});
  // A placeholder is "_env:NAME" with an optional default after the next colon; later colons
  // belong to the default, so "a:b" survives whole. The default also steers typing: beside 1 the
  // variable 42 is read as YAML and becomes a number, beside x it stays "42". SET_EMPTY gives null
  // and not its default 1, because a set variable wins even when empty, and empty YAML is null.
  const std::vector<std::pair<std::string, json>> cases = {
      {"plain", "plain"},
      {"_env:UNSET:3000", 3000},
      {"_env:UNSET:false", false},
      {"_env:UNSET:'123'", "123"},
      {"_env:UNSET:*4", "*4"},
      {"_env:UNSET:>=0.0.0", ">=0.0.0"},
      {"_env:UNSET:a:b", "a:b"},
      {"_env:UNSET", nullptr},
      {"_env:SET_NUM:1", 42},
      {"_env:SET_NUM:x", "42"},    // a text default keeps the raw text
      {"_env:SET_NUM:*4", "42"},   // so does one that stands as text
      {"_env:SET_NUM", 42},        // no default: the variable is read as YAML
      {"_env:SET_TEXT:1", "abc"},  // read as YAML, it is a text
      {"_env:SET_BAD:1", "*x"},    // not a YAML document: the raw text
      {"_env:SET_EMPTY:1", nullptr},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(substituteEnvironment(json(in), env), expected) << in;
  }
  // Replacement reaches into objects and arrays at depth, and values that are not text, such as
  // the 1, pass through unchanged.
  json nested = {{"a", {{"b", json::array({"_env:SET_NUM", 1, "_env:UNSET:true"})}}}};
  EXPECT_EQ(substituteEnvironment(nested, env), (json{{"a", {{"b", json::array({42, 1, true})}}}}));
}

TEST(Settings, YamlScalarTyping) {
  // Quotes force text, and "yes" is not a boolean here. Prefixes choose the base: 0x10 is 16 and
  // 0o17 is 8 + 7 = 15. Text that merely starts like a number, such as 1e, 0x or 1.2.3, stays
  // text.
  const std::vector<std::pair<std::string, json>> cases = {
      {"3000", 3000},     {"'3000'", "3000"}, {"\"3000\"", "3000"},
      {"true", true},     {"False", false},   {"yes", "yes"},
      {"~", nullptr},     {"", nullptr},      {"null", nullptr},
      {"0x10", 16},       {"0o17", 15},       {"-7", -7},
      {"1.5", 1.5},       {"1e3", 1000.0},    {"a.b", "a.b"},
      {".5", 0.5},        {"5.", 5.0},        {"+3", 3},
      {"1e", "1e"},       {"0x", "0x"},       {"-x", "-x"},
      {"1.2.3", "1.2.3"}, {"'*4'", "*4"},     {"a: [1, x]", json{{"a", json::array({1, "x"})}}},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parseYamlDocument(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // In YAML a leading * refers to an alias and a leading > opens a block text, so "*4" and
  // ">=0.0.0" do not parse unless quoted. Substitution therefore has to keep such values as raw
  // text.
  for (const char* invalid : {"*4", ">=0.0.0", "a: [", "*"}) {
    EXPECT_FALSE(parseYamlDocument(invalid)) << invalid;
  }
}

TEST(Settings, MergeTakesObjectsKeyByKeyAndAnythingElseWhole) {
  // Each key shows one rule: the objects under a are joined, the array under b is taken whole and
  // not appended to, the null under c counts as a value and hides the 5, and d survives because
  // the high side lacks it.
  json high = {{"a", {{"x", 1}}}, {"b", json::array({1})}, {"c", nullptr}};
  json low = {{"a", {{"y", 2}}}, {"b", json::array({2, 3})}, {"c", 5}, {"d", "keep"}};
  EXPECT_EQ(
      mergeSettingsValues(high, low),
      (json{{"a", {{"x", 1}, {"y", 2}}}, {"b", json::array({1})}, {"c", nullptr}, {"d", "keep"}}));
  // A high value that is not an object replaces the entire low one.
  EXPECT_EQ(mergeSettingsValues(json("s"), low), json("s"));
}

TEST(Settings, DerivedNames) {
  // The suffix is the first four hex digits of the text's SHA-256, which for "abc" begins with
  // ba7816bf.
  const std::vector<std::pair<std::string, std::string>> hashes = {{"abc", "quobel-ba78"},
                                                                   {"", "quobel-e3b0"}};
  for (const auto& [in, out] : hashes) {
    EXPECT_EQ(apHashName(in), out);
  }
  // The suffix is added even when the name already ends in an extension, so ".sqlite3" can occur
  // twice.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"quobel_agent.sqlite3", "quobel_agent.sqlite3-0.0.0.sqlite3"},
      {"quobel_agent", "quobel_agent-0.0.0.sqlite3"},
      {"", "-0.0.0.sqlite3"},
  };
  for (const auto& [in, out] : names) {
    EXPECT_EQ(versionedDatabaseName(in), out);
  }
  // Wildcards must match the whole text: a trailing space in "*4 " or an extra letter in "!6X"
  // turns it into a host name.
  const std::vector<std::pair<std::string, ListenHost>> hosts = {
      {"*", {ListenHostKind::AnyAddress, ""}},     {"*4", {ListenHostKind::AnyIPv4, ""}},
      {"!4", {ListenHostKind::OnlyIPv4, ""}},      {"*6", {ListenHostKind::AnyIPv6, ""}},
      {"!6", {ListenHostKind::OnlyIPv6, ""}},      {"*4 ", {ListenHostKind::NamedHost, "*4 "}},
      {"!6X", {ListenHostKind::NamedHost, "!6X"}},
  };
  for (const auto& [text, host] : hosts) {
    EXPECT_EQ(listenHostFromText(text), host) << text;
    // The text form undoes the parse. Wildcard kinds store no name, so their text has to come from
    // the kind alone.
    EXPECT_EQ(listenHostText(host), text);
  }
}

TEST(Constants, Versions) {
  EXPECT_EQ(agentVersion(), (domain::AppVersion{0, 0, 0}));
  EXPECT_EQ(domain::renderAppVersion(agentVersion()), "0.0.0");
  EXPECT_EQ(packageVersion(), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace agent::config
