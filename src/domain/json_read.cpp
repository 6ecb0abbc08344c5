#include "domain/json_read.hpp"

#include "domain/show.hpp"

namespace agent::domain {

namespace {

// Range comparisons keep the locale out of it, and a negative char, as a byte of a UTF-8 sequence
// may be, is simply no letter.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isPlainKey(std::string_view key) {
  // The empty test must come first: front() on an empty view is undefined.
  if (key.empty() || !isAsciiLetter(key.front())) {
    return false;
  }
  for (char c : key) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object:
      return "Object";
    case JsonKind::Array:
      return "Array";
    case JsonKind::String:
      return "String";
    case JsonKind::Number:
      return "Number";
    case JsonKind::Boolean:
      return "Boolean";
    case JsonKind::Null:
      return "Null";
  }
  // Reached only when the enum holds a number outside its enumerators.
  return "Null";
}

JsonKind jsonKindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return JsonKind::Object;
    case nlohmann::json::value_t::array:
      return JsonKind::Array;
    case nlohmann::json::value_t::string:
      return JsonKind::String;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return JsonKind::Number;
    case nlohmann::json::value_t::boolean:
      return JsonKind::Boolean;
    // JsonKind has no entry for discarded or binary values, so a message about one says "Null".
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return JsonKind::Null;
  }
  return JsonKind::Null;
}

std::string renderJsonPath(const JsonPath& path) {
  std::string out = "$";
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (isPlainKey(*key)) {
        out += '.';
        out += *key;
      } else {
        out += "['";
        out += *key;
        out += "']";
      }
    } else {
      out += '[';
      out += std::to_string(std::get<std::size_t>(step));
      out += ']';
    }
  }
  return out;
}

std::string renderJsonFailure(const JsonFailure& failure) {
  return "Error in " + renderJsonPath(failure.path) + ": " + failure.message;
}

std::string missingKeyMessage(std::string_view key) {
  return "key " + showText(key) + " not present";
}

// The exception takes its own copy of the path, so the failure stays whole after the cursors are
// destroyed during unwinding.
void JsonIn::fail(std::string message) const { throw JsonReadError{{path_, std::move(message)}}; }

void JsonIn::failExpected(std::string_view name) const {
  std::string message = "expected ";
  message += name;
  message += ", encountered ";
  message += jsonKindName(kind());
  fail(std::move(message));
}

void JsonIn::requireObject(std::string_view name) const {
  if (!value_->is_object()) {
    failExpected(name);
  }
}

void JsonIn::requireArray(std::string_view name) const {
  if (!value_->is_array()) {
    failExpected(name);
  }
}

const std::string& JsonIn::requireString(std::string_view name) const {
  if (!value_->is_string()) {
    failExpected(name);
  }
  // The reference points into the document and not into this cursor, so it remains usable after a
  // temporary JsonIn is gone.
  return value_->get_ref<const std::string&>();
}

bool JsonIn::requireBoolean(std::string_view name) const {
  if (!value_->is_boolean()) {
    failExpected(name);
  }
  return value_->get<bool>();
}

std::optional<JsonIn> JsonIn::optionalMember(std::string_view key) const {
  // Callers check the kind first with their own reader's name; this only keeps a forgotten
  // check from becoming a crash.
  requireObject("Object");
  const auto& object = value_->get_ref<const nlohmann::json::object_t&>();
  const auto it = object.find(std::string(key));
  if (it == object.end()) {
    return std::nullopt;
  }
  // The child extends a copy, so siblings do not see each other's steps: from $.apps, index 2
  // gives $.apps[2] while the parent stays at $.apps.
  JsonPath path = path_;
  path.emplace_back(std::string(key));
  return JsonIn(it->second, std::move(path));
}

JsonIn JsonIn::member(std::string_view key) const {
  auto m = optionalMember(key);
  if (!m) {
    fail(missingKeyMessage(key));
  }
  // fail() does not return, so the optional holds a value here.
  return std::move(*m);
}

JsonIn JsonIn::element(std::size_t index) const {
  requireArray("Array");
  // Checked here because operator[] on a const array does no bounds check of its own. With two
  // elements, index 2 fails.
  if (index >= value_->size()) {
    fail("index " + std::to_string(index) + " out of range");
  }
  JsonPath path = path_;
  path.emplace_back(index);
  return JsonIn((*value_)[index], std::move(path));
}

std::string readText(const JsonIn& in) { return in.requireString("Text"); }

bool readBool(const JsonIn& in) { return in.requireBoolean("Bool"); }

}  // namespace agent::domain
