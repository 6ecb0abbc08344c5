#pragma once
// Conversions between YAML documents and generic JSON values.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/yaml_read.hpp"

namespace agent::apps {

// One YAML document read into a JSON value with YAML 1.1's plain scalar types (see
// domain::readYamlValue and domain::PlainScalars::Yaml11). Throws domain::YamlError when the
// text is not YAML or goes past the reader's bounds.
inline nlohmann::json yamlToJson(std::string_view text) {
  return domain::readYamlValue(text, domain::PlainScalars::Yaml11);
}

// The JSON value as one YAML document that reads back (YAML 1.1 safe load) equal to the value:
// every string and every mapping key is double-quoted, so that texts such as "true", "123",
// "null" or "2020-01-01" stay strings; text other than ASCII is written as its UTF-8 bytes.
// Containers more than a few levels deep are written in flow style, so the text stays within a
// small multiple of the value's JSON size at any depth.
std::string jsonToYaml(const nlohmann::json& value);

}  // namespace agent::apps
