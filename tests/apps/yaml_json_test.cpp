#include "apps/yaml_json.hpp"

#include <gtest/gtest.h>

#include "domain/json_parse.hpp"
#include "sys/process.hpp"

namespace agent::apps {
namespace {

using nlohmann::json;

// Values whose texts a YAML 1.1 reader would turn into other types if they were written plain.
const json kTrickyConfig = json::parse(R"({
  "bool-like": ["true", "yes", "on", "No", "off", "y", "~", "null", ""],
  "number-like": ["123", "0x1F", "1e3", "0o17", "012", ".5", "1_000", "-0"],
  "date-like": "2020-01-01",
  "time-like": "12:30:45",
  "special": ["- item", "key: value", "# comment", "&anchor", "*ref", "!tag", "'q'", "\"dq\"",
              "a\nb", "tab\there", "\u0007bell", "trailing "],
  "ünïcødé ключ": "日本語 ✓",
  "true": true, "false": false, "nothing": null,
  "ints": [0, -7, 65536, 9223372036854775807, 18446744073709551615],
  "floats": [1.5, -0.25, 1e100, 1e-7, 3.0],
  "empty": {"obj": {}, "arr": [], "str": ""},
  "nested": [[{"a": [1, {"b": "c"}]}]]
})");

TEST(JsonToYaml, ReadsBackEqualThroughAYaml11SafeLoad) {
  // An independent YAML 1.1 reader decides, not our own.
  sys::PosixProcessRunner runner;
  const char* script =
      "import sys, json, yaml\n"
      "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))))\n";
  for (const json& v : {kTrickyConfig, json(nullptr), json::array(), json::object(), json("true"),
                        json(42), json("2020-01-01")}) {
    std::string yaml = jsonToYaml(v);
    auto r = runner.runStatus("/usr/bin/python3", {"-c", script}, yaml);
    ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << yaml;
    EXPECT_EQ(json::parse(r.out), v) << yaml;
    EXPECT_EQ(yamlToJson(yaml), v) << yaml;
  }
}

// The deepest value a request can carry, alternating arrays and objects, with many scalars at the
// bottom: block style would indent each of them by the whole depth.
json deepValue(std::size_t depth, std::size_t leaves) {
  json v = json::array();
  for (std::size_t i = 0; i < leaves; ++i) {
    v.push_back(i % 2 ? json("s") : json(i));
  }
  for (std::size_t d = 1; d < depth; ++d) {
    v = d % 2 ? json{{"k", std::move(v)}} : json::array({std::move(v)});
  }
  return v;
}

TEST(JsonToYaml, DeepValuesStayCompactAndReadBackEqual) {
  const json deep = deepValue(domain::kMaxJsonDepth, 20000);
  const std::string yaml = jsonToYaml(deep);
  // Flow style below the first levels: about the JSON size, not the depth times the leaves.
  EXPECT_LT(yaml.size(), 2 * deep.dump().size()) << yaml.substr(0, 400);
  EXPECT_EQ(yamlToJson(yaml), deep);

  sys::PosixProcessRunner runner;
  auto r = runner.runStatus(
      "/usr/bin/python3",
      {"-c", "import sys, json, yaml\nprint(json.dumps(yaml.safe_load(sys.stdin.read())))\n"},
      jsonToYaml(deepValue(40, 3)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), deepValue(40, 3));
}

TEST(JsonToYaml, WritesNonAsciiAsUtf8Bytes) {
  std::string yaml = jsonToYaml(json{{"name", "Grüße ✓"}});
  EXPECT_NE(yaml.find("Grüße ✓"), std::string::npos) << yaml;
}

TEST(YamlToJson, PlainScalarsTakeImplicitTypesQuotedOnesStayText) {
  json v = yamlToJson(
      "a: yes\nb: 'yes'\nc: 12\nd: \"12\"\ne: 1.5\nf: ~\ng:\nh: text\ni: [x, 2]\n"
      "j: 99999999999999999999999\n");
  EXPECT_EQ(v, json::parse(R"({"a": true, "b": "yes", "c": 12, "d": "12", "e": 1.5, "f": null,
                               "g": null, "h": "text", "i": ["x", 2], "j": 1e23})"));
  EXPECT_ANY_THROW(yamlToJson("a: [unclosed"));
}

}  // namespace
}  // namespace agent::apps
