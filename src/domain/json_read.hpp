#pragma once
// Reading typed values out of parsed JSON (nlohmann::json) with failures that say what was
// expected and where.
//
// A reader is a function `T reader(const JsonIn& in)`. It inspects `in.json()` and either returns
// its value or ends the reading with `in.fail(...)` / `in.failExpected(name)`, which throw a
// JsonReadError that only runJsonReader catches. The first failure ends the whole reading; nothing
// partial survives. Failures carry the JSON path at which they happened: entering an object member
// adds its key, entering an array element adds its index; a reader's own message is reported at the
// path where the reader stands.
//
//   auto r = runJsonReader(doc, [](const JsonIn& in) {
//     in.requireObject("Register Request");
//     return Register{readText(in.member("name")), ...};
//   });
//   if (!r) { use renderJsonFailure(r.error()) or r.error().message }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/result.hpp"

namespace agent::domain {

// The kinds named in "encountered" messages.
enum class JsonKind { Object, Array, String, Number, Boolean, Null };
std::string_view jsonKindName(JsonKind kind);
JsonKind jsonKindOf(const nlohmann::json& value);

// One step of a JSON path: an object key or an array index (counted from 0).
using JsonPathStep = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonPathStep>;

struct JsonFailure {
  JsonPath path;
  std::string message;
  bool operator==(const JsonFailure&) const = default;
};

// The path in the usual reader notation: "$" for the root, ".key" for a key that is an ASCII
// letter followed by ASCII letters and digits, "['key']" for any other key, "[i]" for an index.
// Example: $.apps[2]['release-notes']
std::string renderJsonPath(const JsonPath& path);
// "Error in " + path + ": " + message, the form in which catalogue and settings failures are told.
std::string renderJsonFailure(const JsonFailure& failure);

template <class T>
using JsonResult = Result<T, JsonFailure>;

// Thrown by JsonIn::fail; caught by runJsonReader. Never escapes a reading.
struct JsonReadError {
  JsonFailure failure;
};

// A JSON value being read, together with its path from the root of the reading.
class JsonIn {
 public:
  explicit JsonIn(const nlohmann::json& value) : value_(&value) {}
  JsonIn(const nlohmann::json& value, JsonPath path) : value_(&value), path_(std::move(path)) {}

  const nlohmann::json& json() const { return *value_; }
  const JsonPath& path() const { return path_; }
  JsonKind kind() const { return jsonKindOf(*value_); }

  // Ends the reading with `message` at this path.
  [[noreturn]] void fail(std::string message) const;
  // Ends the reading with "expected <name>, encountered <kind of this value>".
  [[noreturn]] void failExpected(std::string_view name) const;

  // Kind checks: each either passes or fails with the "expected <name>" message.
  void requireObject(std::string_view name) const;
  void requireArray(std::string_view name) const;
  const std::string& requireString(std::string_view name) const;
  bool requireBoolean(std::string_view name) const;

  // Object members. Check the kind first with requireObject(name); on a value of another kind
  // these fail with "expected Object, encountered <kind>".
  // A missing key fails with: key "<key>" not present, at this object's path.
  JsonIn member(std::string_view key) const;
  // The member when present (a null value counts as present).
  std::optional<JsonIn> optionalMember(std::string_view key) const;

  // Array elements. Check the kind first with requireArray(name); an index outside the array
  // fails the reading. size() is 0 for a value that is not an array or object.
  std::size_t size() const {
    return value_->is_array() || value_->is_object() ? value_->size() : 0;
  }
  JsonIn element(std::size_t index) const;

 private:
  const nlohmann::json* value_;
  JsonPath path_;
};

// Runs a reader on a whole document (path "$").
template <class Reader>
auto runJsonReader(const nlohmann::json& value, Reader&& reader)
    -> JsonResult<decltype(reader(std::declval<const JsonIn&>()))> {
  try {
    return reader(JsonIn(value));
  } catch (JsonReadError& e) {
    return failure(std::move(e.failure));
  }
}

// The list reader, named "[a]": an array read element by element with `element`, in order; the
// first element that fails ends the reading with its failure (its index on the path).
template <class Reader>
auto readList(const JsonIn& in, Reader&& element)
    -> std::vector<decltype(element(std::declval<const JsonIn&>()))> {
  in.requireArray("[a]");
  std::vector<decltype(element(std::declval<const JsonIn&>()))> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(element(in.element(i)));
  }
  return out;
}

// The plain text reader, named "Text".
std::string readText(const JsonIn& in);
// The boolean reader, named "Bool".
bool readBool(const JsonIn& in);

// The display form of a key inside the "key ... not present" message: the key between double
// quotes with the text escapes of the display form.
std::string missingKeyMessage(std::string_view key);

}  // namespace agent::domain
