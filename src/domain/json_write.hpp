#pragma once
// Writing JSON text in the agent's fixed form: compact (no white space between tokens), members in
// the order the code writes them, strings in UTF-8 with only \" \\ \t \n \r and \u00xx (lower-case
// hex, for the other characters below U+0020) escaped.
//
// The agent's own records are written in one form, the streaming one: a JsonWriter appends tokens
// straight into a string, and each record has one function `xToJson(JsonWriter&, const X&)`.
// JsonValue (nlohmann::ordered_json, which keeps members in insertion order) is for JSON that
// comes from outside and is passed on as it is (an app's configuration, the device's specs):
// JsonWriter::value and renderJson write it in the same fixed form.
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
  // A whole JsonValue (JSON from outside, passed on), at any depth.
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

// A list as a JSON array of its elements' JSON forms, in list order; `write(writer, element)`
// writes one element.
template <class T, class Write>
void writeJsonArray(JsonWriter& writer, const std::vector<T>& values, Write write) {
  writer.beginArray();
  for (const auto& v : values) {
    write(writer, v);
  }
  writer.endArray();
}

// The JSON text that `write(writer, value)` writes.
template <class T, class Write>
std::string jsonText(const T& value, Write write) {
  std::string out;
  JsonWriter writer(out);
  write(writer, value);
  return out;
}

}  // namespace agent::domain
