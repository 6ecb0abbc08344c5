#pragma once
// Reading one YAML document into a generic JSON value, for every YAML the agent reads: settings
// files, the registry's catalogue.
//
// Quoted and block scalars, and scalars tagged !!str, are text. Plain scalars are typed by the
// rule the caller names (the two differ only in which texts are booleans and numbers; see
// resolvePlainScalar). Mapping keys are taken as their text: a null key is "", a key that is a
// sequence or mapping is its YAML text.
//
// The result is bounded like any JSON read from the outside: a document nested deeper than
// kMaxJsonDepth is refused, and so is one whose aliases would make it hold more values than its
// text has bytes (an alias repeats a whole subtree, so a few lines could otherwise stand for
// billions of values, or for a subtree that holds itself).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent::domain {

// How plain scalars are typed.
enum class PlainScalars {
  // YAML 1.1, as tools and the registry write: null for "", "~", "null", "Null", "NULL"; booleans
  // for y/yes/true/on and n/no/false/off (each in lower, capitalised and upper case; "y" and "n"
  // only in lower and upper); decimal integers without leading zeros; floats (012 is a float).
  Yaml11,
  // The YAML core schema, as settings files are written: null as above; booleans only for
  // true/false (three cases each); decimal integers (leading zeros allowed), 0o octal and 0x
  // hexadecimal integers; floats. "yes", "on" and "y" are text.
  Core,
};

// The value of a plain scalar's text. Integers that do not fit 64 bits become floats; floats
// that are not finite stay text.
nlohmann::json resolvePlainScalar(const std::string& text, PlainScalars rule);

// The document as a value. Throws YAML::Exception when the text is not YAML or goes past a bound
// (its message says which).
nlohmann::json readYamlValue(std::string_view text, PlainScalars rule);

}  // namespace agent::domain
