#include "apps/yaml_json.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <regex>
#include <stdexcept>

namespace agent::apps {

namespace {

nlohmann::json plainScalar(const std::string& s) {
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex kFalse("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  static const std::regex kInt("[-+]?(0|[1-9][0-9]*)");
  static const std::regex kFloat("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
  if (std::regex_match(s, kNull)) {
    return nullptr;
  }
  if (std::regex_match(s, kTrue)) {
    return true;
  }
  if (std::regex_match(s, kFalse)) {
    return false;
  }
  if (std::regex_match(s, kInt)) {
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) {
        return v;
      }
    } else {
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0) {
        return v;
      }
    }
    return std::strtod(s.c_str(), nullptr);  // too large for 64 bits: keep it as a number
  }
  if (std::regex_match(s, kFloat)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) {
      return d;
    }
  }
  return s;
}

nlohmann::json convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return n.Tag() == "!" ? nlohmann::json(n.Scalar()) : plainScalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n) {
        a.push_back(convert(e));
      }
      return a;
    }
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        o[key] = convert(kv.second);
      }
      return o;
    }
  }
  return nullptr;
}

// A YAML 1.1 float needs a "." and a signed exponent; nlohmann writes 1e+100 or 1e-05, so a
// missing "." is put in front of the exponent (or at the end).
std::string yamlFloat(double d) {
  std::string s = nlohmann::json(d).dump();
  if (s.find('.') == std::string::npos) {
    std::size_t e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

void emit(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out << YAML::Null;
      return;
    case nlohmann::json::value_t::boolean:
      out << YAML::TrueFalseBool << v.get<bool>();
      return;
    case nlohmann::json::value_t::number_integer:
      out << v.get<std::int64_t>();
      return;
    case nlohmann::json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      return;
    case nlohmann::json::value_t::number_float:
      out << yamlFloat(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::binary:
      out << YAML::Null;
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v) {
        emit(out, e);
      }
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow;
      }
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.items()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        emit(out, e);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

nlohmann::json yamlToJson(std::string_view text) { return convert(YAML::Load(std::string(text))); }

std::string jsonToYaml(const nlohmann::json& value) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit(out, value);
  if (!out.good()) {
    throw std::runtime_error("YAML writer: " + out.GetLastError());
  }
  std::string text = out.c_str();
  text += "\n";
  return text;
}

}  // namespace agent::apps
