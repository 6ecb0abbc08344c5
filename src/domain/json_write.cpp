/*
 * Appends JSON tokens to a string owned by the caller, which must outlive the writer. Keys and
 * values first pass through beforeValue, which decides on the comma from a stack with one flag per
 * open container. Begin and end calls must therefore pair up, and inside an object a key must
 * precede each value. A whole value tree is written through the same streaming calls, which is why
 * both forms give the same bytes.
 */
#include "domain/json_write.hpp"

#include <charconv>
#include <cmath>

#include "domain/hex.hpp"
#include "domain/utf8.hpp"

namespace agent::domain {

namespace {

// True when all bytes are ASCII, which includes the empty text. Without the cast, a signed char
// holding 0xC3 would be negative and pass as ASCII.
bool isPlainUtf8(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Expects c below 0x80, as both callers ensure: the last branch narrows it to a single char.
void writeEscapedAscii(char32_t c, std::string& out) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += hexDigit(c >> 4);
    out += hexDigit(c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void writeJsonString(std::string_view text, std::string& out) {
  out += '"';
  if (isPlainUtf8(text)) {
    for (char ch : text) {
      writeEscapedAscii(static_cast<unsigned char>(ch), out);
    }
  } else {
    for (char32_t c : decodeUtf8(text)) {
      if (c < 0x80) {
        writeEscapedAscii(c, out);
      } else {
        appendUtf8(c, out);
      }
    }
  }
  out += '"';
}

// For [1,2], beginArray pushes false; 1 finds false, writes no comma and sets it to true; 2 finds
// true and writes the comma. In an object the key takes this step, and afterKey_ lets its value
// skip it once, so no comma follows the colon.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItem_.empty()) {
    if (hasItem_.back()) {
      out_ += ',';
    }
    hasItem_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasItem_.push_back(false);
  return *this;
}

// A closing bracket takes no comma, so beforeValue is not called. The parent's flag was already
// set when this container began. pop_back needs an open container.
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  writeJsonString(name, out_);
  out_ += ':';
  // Set only after beforeValue, which would otherwise consume the flag for the key itself and
  // leave out the comma between members.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  writeJsonString(text, out_);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";  // JSON has no infinities or NaN
    return *this;
  }
  // Without a format, to_chars writes the shortest digits that read back as the same double, at
  // most 24 characters, so the buffer suffices. A whole number has no fraction: 1.0 becomes 1.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::scalar(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::string:
      return string(v.get_ref<const std::string&>());
    case JsonValue::value_t::number_integer:
      return integer(v.get<std::int64_t>());
    // Signed and unsigned stay apart because an unsigned value above 2^63 - 1 does not fit in
    // int64_t.
    case JsonValue::value_t::number_unsigned:
      return unsignedInteger(v.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
      return number(v.get<double>());
    case JsonValue::value_t::boolean:
      return boolean(v.get<bool>());
    case JsonValue::value_t::object:
    case JsonValue::value_t::array:
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      return null();
  }
  return null();
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  // Depth first with a stack of open containers instead of recursion, so that no value, however
  // deep, can exhaust the thread's stack.
  struct Open {
    // Points into the tree being written, which must not change until the loop ends.
    const JsonValue* container;
    JsonValue::const_iterator next;
  };
  std::vector<Open> open;
  auto enter = [&](const JsonValue& x) {
    if (x.is_object()) {
      beginObject();
      open.push_back({&x, x.cbegin()});
    } else if (x.is_array()) {
      beginArray();
      open.push_back({&x, x.cbegin()});
    } else {
      scalar(x);
    }
  };
  enter(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        endObject();
      } else {
        endArray();
      }
      open.pop_back();
      continue;
    }
    // Advanced before the child is entered, so that the loop goes on with the next sibling once
    // the child is closed. For {"a":[1],"b":2}, the object's iterator already stands at b while
    // the array is written.
    auto element = top.next++;
    if (top.container->is_object()) {
      key(element.key());
    }
    enter(*element);  // may grow `open`: `top` is not used after this
  }
  return *this;
}

std::string renderJson(const JsonValue& value) {
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

}  // namespace agent::domain
