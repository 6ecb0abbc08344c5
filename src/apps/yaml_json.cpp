#include "apps/yaml_json.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace agent::apps {

namespace {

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

void emitScalar(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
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
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      out << YAML::Null;
      return;
  }
}

// The value as YAML events, depth first with a stack of open containers instead of recursion.
// Below kBlockDepth levels containers are written in flow style ([a, b], {"k": v}): block style
// indents every line by its depth, so a deep value would grow with the square of its depth.
void emit(YAML::Emitter& out, const nlohmann::json& v) {
  constexpr std::size_t kBlockDepth = 8;
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  auto enter = [&](const nlohmann::json& x) {
    if (!x.is_array() && !x.is_object()) {
      emitScalar(out, x);
      return;
    }
    if (x.empty() || open.size() >= kBlockDepth) {
      out << YAML::Flow;
    }
    out << (x.is_array() ? YAML::BeginSeq : YAML::BeginMap);
    open.push_back({&x, x.cbegin()});
  };
  enter(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out << (top.container->is_array() ? YAML::EndSeq : YAML::EndMap);
      open.pop_back();
      continue;
    }
    auto element = top.next++;
    if (top.container->is_object()) {
      out << YAML::Key << YAML::DoubleQuoted << element.key() << YAML::Value;
    }
    enter(*element);  // may grow `open`: `top` is not used after this
  }
}

}  // namespace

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
