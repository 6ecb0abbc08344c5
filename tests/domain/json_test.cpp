/*
 * Checks that JSON text comes out and goes in by fixed rules: what gets escaped, how deep nesting
 * may go, which message a refusal carries and how a failure names its place. Writing has two
 * routes, a tree given to renderJson and direct calls on a JsonWriter, and both must yield the
 * same bytes. Reading goes from text through parseJson, or from a parsed document through
 * runJsonReader, which gives either a value or a JsonFailure holding a path and a message. The
 * nested helper supplies deep texts both as parser input and as the expected writer output.
 */
#include <gtest/gtest.h>

#include <optional>

#include "domain/json_parse.hpp"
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
  // The largest unsigned 64-bit value does not fit a signed one, so both routes must keep it
  // unsigned to the last digit.
  value["n"] = 18446744073709551615ull;

  std::string streamed;
  // The calls below never mention commas or colons: the writer has to place them itself, also
  // after a nested container closes.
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

// Puts depth copies of open before inner and depth copies of close after it, so nested(2, "[",
// "]") gives [[1]]. It loops instead of recursing, which lets the tests ask for hundreds of
// thousands of levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) {
    out += open;
  }
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) {
    out += close;
  }
  return out;
}

TEST(JsonParse, RefusesNestingPastTheLimitAsItRefusesMalformedText) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    // Tries both sides of the limit: kMaxJsonDepth levels still parse, one more is refused. The
    // 100000 case shows that far deeper text ends in the same plain error, for arrays and objects
    // alike and under either tail rule.
    for (const Case c : {Case{1, true}, Case{kMaxJsonDepth - 1, true}, Case{kMaxJsonDepth, true},
                         Case{kMaxJsonDepth + 1, false}, Case{100000, false}}) {
      const std::string text = nested(c.depth, open, close);
      for (JsonTail tail : {JsonTail::Nothing, JsonTail::Ignored}) {
        auto r = parseJson(text, tail);
        EXPECT_EQ(r.ok(), c.accepted) << open << " x " << c.depth;
        if (!c.accepted) {
          EXPECT_EQ(r.error(), tooDeepJsonMessage());
        }
      }
    }
  }
  // Depth counts containers open at once, not containers in all.
  std::string wide = "[";
  // Each element opens kMaxJsonDepth - 1 arrays inside the outer one, so it just reaches the
  // limit, while the whole text holds about a thousand times as many. The closing 1 follows the
  // last comma, which would otherwise make the text malformed.
  for (int i = 0; i < 1000; ++i) {
    wide += nested(kMaxJsonDepth - 1, "[", "]") + ",";
  }
  wide += "1]";
  EXPECT_TRUE(parseJson(wide));
}

// nlohmann's own message for text that json::parse refuses, without its exception id.
std::string nlohmannMessage(const std::string& text) {
  try {
    const json accepted = json::parse(text);
    (void)accepted;
  } catch (const json::parse_error& e) {
    std::string m = e.what();
    // The text from what() begins with a bracketed id, as in "[json.exception.parse_error.101]
    // parse error at ...". Cutting after the first "] " removes just that, even if the message has
    // brackets further on.
    return m.substr(m.find("] ") + 2);
  }
  // Matches no real parser message, so a row wrongly listed as malformed fails the comparison.
  return "accepted";
}

TEST(JsonParse, MalformedTextGivesTheParsersOwnMessageAndTheTailRuleHolds) {
  struct Case {
    std::string text;
    JsonTail tail;
    std::optional<json> value;  // nothing: refused with nlohmann's message
  };
  // The same text "{} x" is refused or accepted by the tail rule alone, and an ignored tail may
  // itself be malformed, as in "[1] [". Ignoring the tail does not excuse the value before it:
  // empty text and a missing colon are still refused.
  for (const Case& c : {
           Case{" {\"a\": [1, 2.5, null]} ", JsonTail::Nothing,
                json::parse(R"({"a":[1,2.5,null]})")},
           Case{"{} x", JsonTail::Nothing, std::nullopt},
           Case{"{} x", JsonTail::Ignored, json::object()},
           Case{"[1] [", JsonTail::Ignored, json::array({1})},
           Case{"", JsonTail::Ignored, std::nullopt},
           Case{"[1,", JsonTail::Nothing, std::nullopt},
           Case{"{\"a\" 1}", JsonTail::Ignored, std::nullopt},
       }) {
    auto r = parseJson(c.text, c.tail);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), nlohmannMessage(c.text));
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // prefix test.
      EXPECT_EQ(r.error().rfind("parse error at line 1, column ", 0), 0u) << r.error();
    }
  }
}

TEST(JsonWriter, WritesValuesOfAnyDepthWithoutRecursing) {
  // Far deeper than anything read from outside: the writer must not depend on that bound.
  constexpr std::size_t kDepth = 200000;
  // This array is the first level and the loop adds kDepth - 1 more, so the result has exactly the
  // brackets of nested(kDepth, ...) around its default inner 1.
  JsonValue deep = JsonValue::array({1});
  for (std::size_t i = 1; i < kDepth; ++i) {
    JsonValue outer = JsonValue::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(renderJson(deep), nested(kDepth, "[", "]"));

  JsonValue mixed = JsonValue::object();
  // After the inner object closes, the writer must return to the array for "x", and then to the
  // outer object for "c", with the right comma each time.
  mixed["a"] = JsonValue::array({JsonValue::object({{"b", JsonValue::array()}}), "x", 2});
  mixed["c"] = JsonValue::object();
  EXPECT_EQ(renderJson(mixed), R"({"a":[{"b":[]},"x",2],"c":{}})");
}

TEST(JsonPath, RendersKeysAndIndices) {
  EXPECT_EQ(renderJsonPath({}), "$");
  // A key follows a dot when it is a letter and then letters or digits, like a1. A leading digit,
  // a hyphen, an underscore or an empty key calls for the quoted bracket form, while an index
  // stands in bare brackets.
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
        // Spelled as std::string because both returns of the lambda must have the same type.
        return std::string("number");
      }
      e.requireObject("Element");
      return readText(e.member("b"));
    });
  };
  // Element 0 is a number and reads fine; element 1 holds the null. The path grows by one step for
  // each member or list element entered, which gives outer, list, 1, b.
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
  // Asking for an element has the same guard as asking for a member, with Array as the wanted
  // kind.
  EXPECT_EQ(past.error().message, "expected Array, encountered Number");

  const auto kinds = json::array({json::object(), json::array(), "s", 1.5, false, nullptr});
  // Paired with kinds by position, so a new entry in one needs its partner at the same index in
  // the other.
  const std::string names[] = {"Object", "Array", "String", "Number", "Boolean", "Null"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(jsonKindName(jsonKindOf(kinds[i])), names[i]);
  }
}

}  // namespace
}  // namespace agent::domain
