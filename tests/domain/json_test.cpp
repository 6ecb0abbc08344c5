#include <gtest/gtest.h>

#include "domain/json_read.hpp"
#include "domain/json_write.hpp"

namespace agent::domain {
namespace {

using nlohmann::json;

TEST(JsonWriter, EscapesOnlyTheFixedSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x00\x01\x08\x0c\x0b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u000b\u001f")"},
      {"\x7f caf\xc3\xa9 \xe2\x82\xac", "\"\x7f caf\xc3\xa9 \xe2\x82\xac\""},
      // Bytes that are not UTF-8 become U+FFFD, so the output stays valid UTF-8.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    writeJsonString(in, out);
    EXPECT_EQ(out, want);
    EXPECT_EQ(renderJson(JsonValue(in)), want);
  }
}

TEST(JsonWriter, StreamingAndValueFormsWriteTheSameBytes) {
  // Members in the order written, not sorted.
  JsonValue value = JsonValue::object();
  value["zeta"] = 1;
  value["alpha"] = JsonValue::array({true, nullptr, -3, "x\b"});
  value["empty"] = JsonValue::object();
  value["list"] = JsonValue::array();
  value["n"] = 18446744073709551615ull;

  std::string streamed;
  JsonWriter w(streamed);
  w.beginObject();
  w.key("zeta").integer(1);
  w.key("alpha").beginArray().boolean(true).null().integer(-3).string("x\b").endArray();
  w.key("empty").beginObject().endObject();
  w.key("list").beginArray().endArray();
  w.key("n").unsignedInteger(18446744073709551615ull);
  w.endObject();

  const std::string want =
      R"({"zeta":1,"alpha":[true,null,-3,"x\u0008"],"empty":{},"list":[],"n":18446744073709551615})";
  EXPECT_EQ(streamed, want);
  EXPECT_EQ(renderJson(value), want);
}

TEST(JsonPath, RendersKeysAndIndices) {
  EXPECT_EQ(renderJsonPath({}), "$");
  EXPECT_EQ(renderJsonPath({std::string("apps"), std::size_t{2}, std::string("release-notes"),
                            std::string("a1"), std::string("1a"), std::string("")}),
            "$.apps[2]['release-notes'].a1['1a']['']");
  EXPECT_EQ(renderJsonFailure({{std::string("tor_address")}, "expected Text, encountered Null"}),
            "Error in $['tor_address']: expected Text, encountered Null");
}

TEST(JsonReader, FailuresCarryTheirPath) {
  const json doc = json::parse(R"({"outer": {"list": [1, {"b": null}]}})");
  auto readB = [](const JsonIn& in) {
    in.requireObject("Doc");
    const JsonIn outer = in.member("outer");
    outer.requireObject("Outer");
    return readList(outer.member("list"), [](const JsonIn& e) {
      if (e.kind() == JsonKind::Number) {
        return std::string("number");
      }
      e.requireObject("Element");
      return readText(e.member("b"));
    });
  };
  const auto r = runJsonReader(doc, readB);
  ASSERT_FALSE(r);
  EXPECT_EQ(renderJsonFailure(r.error()),
            "Error in $.outer.list[1].b: expected Text, encountered Null");

  // A missing key is reported at the object's path, the key shown as a quoted text.
  const auto missing = runJsonReader(json::parse(R"({"o": {}})"), [](const JsonIn& in) {
    return readBool(in.member("o").member("k\"ey"));
  });
  EXPECT_EQ(missing.error(), (JsonFailure{{std::string("o")}, R"(key "k\"ey" not present)"}));

  // A reader that forgets its kind check fails the reading instead of crashing.
  const auto unchecked = runJsonReader(json::parse(R"({"o": [1]})"), [](const JsonIn& in) {
    return readText(in.member("o").member("k"));
  });
  EXPECT_EQ(unchecked.error(),
            (JsonFailure{{std::string("o")}, "expected Object, encountered Array"}));
  const auto past =
      runJsonReader(json(5), [](const JsonIn& in) { return readText(in.element(0)); });
  EXPECT_EQ(past.error().message, "expected Array, encountered Number");

  const auto kinds = json::array({json::object(), json::array(), "s", 1.5, false, nullptr});
  const std::string names[] = {"Object", "Array", "String", "Number", "Boolean", "Null"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(jsonKindName(jsonKindOf(kinds[i])), names[i]);
  }
}

}  // namespace
}  // namespace agent::domain
