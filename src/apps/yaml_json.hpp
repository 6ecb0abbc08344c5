#pragma once
// Conversions between YAML documents and generic JSON values.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent::apps {

// One YAML document read into a JSON value. Quoted scalars are strings; plain scalars take the
// YAML 1.1 implicit types: "", "~", "null" (any case form) are null, "true"/"yes"/"on" and
// "false"/"no"/"off" (with their capitalised forms) are booleans, decimal integers and
// floating-point numbers are numbers, anything else is a string. Mapping keys are taken as their
// text. Throws YAML::Exception when the text is not YAML.
nlohmann::json yamlToJson(std::string_view text);

// The JSON value as one YAML document that reads back (YAML 1.1 safe load) equal to the value:
// every string and every mapping key is double-quoted, so that texts such as "true", "123",
// "null" or "2020-01-01" stay strings; text other than ASCII is written as its UTF-8 bytes.
std::string jsonToYaml(const nlohmann::json& value);

}  // namespace agent::apps
