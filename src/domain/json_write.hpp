#pragma once
// Writing JSON text in the agent's fixed form: compact (no white space between tokens), members in
// the order the code writes them, strings in UTF-8 with only \" \\ \t \n \r and \u00xx (lower-case
// hex, for the other characters below U+0020) escaped.
//
// Two forms that write the same bytes:
//   - value form: build a JsonValue (nlohmann::ordered_json, which keeps members in insertion
//     order) and render it with renderJson;
//   - streaming form: a JsonWriter appending tokens straight into a string.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::domain {

using JsonValue = nlohmann::ordered_json;

// Appends a JSON string literal. Bytes that are not well-formed UTF-8 are written as U+FFFD, so
// the output is always valid UTF-8.
void writeJsonString(std::string_view text, std::string& out);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The next member's key; the member's value follows.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t n);
  JsonWriter& unsignedInteger(std::uint64_t n);
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // A whole value built in the value form, at any depth.
  JsonWriter& value(const JsonValue& v);

 private:
  void beforeValue();
  // A value that is no array or object (anything else is written as null).
  JsonWriter& scalar(const JsonValue& v);

  std::string& out_;
  std::vector<bool> hasItem_;  // one entry per open container: has it a first element yet?
  bool afterKey_ = false;
};

// The JSON text of a value.
std::string renderJson(const JsonValue& value);

}  // namespace agent::domain

namespace agent::domain {

// A list as a JSON array of its elements' JSON forms, in list order (value form).
template <class T, class ToJson>
JsonValue jsonArrayOf(const std::vector<T>& values, ToJson toJson) {
  JsonValue array = JsonValue::array();
  for (const auto& v : values) {
    array.push_back(toJson(v));
  }
  return array;
}

// The same array in the streaming form; `write(writer, element)` writes one element.
template <class T, class Write>
void writeJsonArray(JsonWriter& writer, const std::vector<T>& values, Write write) {
  writer.beginArray();
  for (const auto& v : values) {
    write(writer, v);
  }
  writer.endArray();
}

}  // namespace agent::domain
