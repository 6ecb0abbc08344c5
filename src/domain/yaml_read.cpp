#include "domain/yaml_read.hpp"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "domain/json_parse.hpp"

namespace agent::domain {

namespace {

using nlohmann::json;

const std::string kStrTag = "tag:yaml.org,2002:str";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOneOf(const std::string& s, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (s == t) {
      return true;
    }
  }
  return false;
}

// Moves `pos` past the characters that `ok` accepts; returns how many there were.
template <class Pred>
std::size_t skipWhile(const std::string& s, std::size_t& pos, Pred ok) {
  std::size_t start = pos;
  while (pos < s.size() && ok(s[pos])) {
    ++pos;
  }
  return pos - start;
}

std::size_t signLength(const std::string& s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

// [-+]?[0-9]+ (core) or [-+]?(0|[1-9][0-9]*) (YAML 1.1)
bool isDecimalInteger(const std::string& s, PlainScalars rule) {
  std::size_t pos = signLength(s);
  const std::size_t first = pos;
  if (skipWhile(s, pos, isDigit) == 0 || pos != s.size()) {
    return false;
  }
  return rule == PlainScalars::Core || s[first] != '0' || s.size() == first + 1;
}

// 0o[0-7]+ or 0x[0-9a-fA-F]+
bool isPrefixedInteger(const std::string& s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'o' && s[1] != 'x')) {
    return false;
  }
  std::size_t pos = 2;
  if (s[1] == 'o') {
    skipWhile(s, pos, [](char c) { return c >= '0' && c <= '7'; });
  } else {
    skipWhile(s, pos, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return pos == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(const std::string& s) {
  std::size_t pos = signLength(s);
  std::size_t whole = skipWhile(s, pos, isDigit);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t fraction = skipWhile(s, pos, isDigit);
    if (whole == 0 && fraction == 0) {
      return false;
    }
  } else if (whole == 0) {
    return false;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
      ++pos;
    }
    if (skipWhile(s, pos, isDigit) == 0) {
      return false;
    }
  }
  return pos == s.size();
}

json decimalInteger(const std::string& s) {
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  const char* end = digits.data() + digits.size();
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(digits.data(), end, i); ec == std::errc() && p == end) {
    return i;
  }
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(digits.data(), end, u); ec == std::errc() && p == end) {
    return u;
  }
  return std::strtod(s.c_str(), nullptr);  // too large for 64 bits: keep it as a number
}

std::string keyText(const YAML::Node& key) {
  if (key.IsScalar()) {
    return key.Scalar();
  }
  if (key.IsNull()) {
    return "";
  }
  return YAML::Dump(key);
}

[[noreturn]] void refuse(const YAML::Node& at, const std::string& what) {
  throw YAML::ParserException(at.Mark(), what);
}

// The walk over the node graph, one value at a time, with the containers open on a stack of its
// own (never the thread's): each value is counted, and the nesting checked, before it is built.
class Converter {
 public:
  Converter(PlainScalars rule, std::size_t maxValues) : rule_(rule), maxValues_(maxValues) {}

  json run(const YAML::Node& root) {
    json out;
    place(root, out);
    while (!open_.empty()) {
      Open& top = open_.back();
      if (top.next == top.end) {
        open_.pop_back();
        continue;
      }
      YAML::const_iterator entry = top.next++;
      json* target = top.target;
      if (target->is_array()) {
        target->push_back(nullptr);
        place(*entry, target->back());  // may grow `open_`: `top` is not used after this
      } else {
        keyDepthCheck(entry->first);
        place(entry->second, (*target)[keyText(entry->first)]);
      }
    }
    return out;
  }

 private:
  struct Open {
    json* target;  // stays put: an array gets no new element until this one is done
    YAML::const_iterator next;
    YAML::const_iterator end;
  };

  // Builds `node` into `slot`: a scalar at once, a container opened for the loop of run.
  void place(const YAML::Node& node, json& slot) {
    if (++values_ > maxValues_) {
      refuse(node, "the document's aliases repeat more values than its text holds");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        slot = nullptr;
        return;
      case YAML::NodeType::Scalar:
        // "?" is a plain scalar, "!" a quoted or block one; an explicit str tag is text too.
        if (node.Tag() == "!" || node.Tag() == kStrTag) {
          slot = node.Scalar();
        } else {
          slot = resolvePlainScalar(node.Scalar(), rule_);
        }
        return;
      case YAML::NodeType::Sequence:
        slot = json::array();
        break;
      case YAML::NodeType::Map:
        slot = json::object();
        break;
    }
    if (open_.size() >= kMaxJsonDepth) {
      refuse(node, tooDeepJsonMessage());
    }
    open_.push_back({&slot, node.begin(), node.end()});
  }

  // A key that is a sequence or mapping is written out as YAML text, which recurses over it: it
  // must fit within the nesting that is left.
  void keyDepthCheck(const YAML::Node& key) {
    if (!key.IsSequence() && !key.IsMap()) {
      return;
    }
    std::vector<std::pair<YAML::Node, std::size_t>> pending{{key, open_.size() + 1}};
    while (!pending.empty()) {
      auto [node, depth] = pending.back();
      pending.pop_back();
      if (depth > kMaxJsonDepth) {
        refuse(key, tooDeepJsonMessage());
      }
      if (++values_ > maxValues_) {
        refuse(key, "the document's aliases repeat more values than its text holds");
      }
      auto visit = [&, d = depth](const YAML::Node& part) {
        if (part.IsSequence() || part.IsMap()) {
          pending.emplace_back(part, d + 1);
        }
      };
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (node.IsMap()) {
          visit(it->first);
          visit(it->second);
        } else {
          visit(*it);
        }
      }
    }
  }

  PlainScalars rule_;
  std::size_t maxValues_;
  std::size_t values_ = 0;
  std::vector<Open> open_;
};

}  // namespace

json resolvePlainScalar(const std::string& s, PlainScalars rule) {
  if (isOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    return nullptr;
  }
  switch (rule) {
    case PlainScalars::Yaml11:
      if (isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return true;
      }
      if (isOneOf(s,
                  {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return false;
      }
      break;
    case PlainScalars::Core:
      if (isOneOf(s, {"true", "True", "TRUE"})) {
        return true;
      }
      if (isOneOf(s, {"false", "False", "FALSE"})) {
        return false;
      }
      if (isPrefixedInteger(s)) {
        std::uint64_t u = 0;
        const char* end = s.data() + s.size();
        auto [p, ec] = std::from_chars(s.data() + 2, end, u, s[1] == 'o' ? 8 : 16);
        if (ec == std::errc() && p == end) {
          return u;
        }
        return s;
      }
      break;
  }
  if (isDecimalInteger(s, rule)) {
    return decimalInteger(s);
  }
  if (isFloat(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) {
      return d;
    }
  }
  return s;
}

json readYamlValue(std::string_view text, PlainScalars rule) {
  // Without aliases every value takes at least one byte of text (the empty document is one null).
  return Converter(rule, text.size() + 1).run(YAML::Load(std::string(text)));
}

}  // namespace agent::domain
