#pragma once
// Reading YAML (libyaml's event parser) into generic JSON values, for every YAML the agent reads:
// settings files, the registry's catalogue, the app configuration a tool prints.
//
// Quoted and block scalars, and scalars tagged !!str or "!", are text. Plain scalars are typed by
// the rule the caller names (the two differ only in which texts are booleans and numbers; see
// resolvePlainScalar). Mapping keys are taken as their text as written: a key written "~",
// "null" or left empty is "~", "null" or ""; a key that is a sequence or mapping is its text in
// flow style ("[a, b]", "{k: v}"). A later key of the same text replaces the earlier one. Only
// the first document of a stream is read.
//
// The result is bounded like any JSON read from the outside: a document nested deeper than
// kMaxJsonDepth is refused, and so is one whose aliases would make it hold more values than its
// text has bytes (an alias repeats a whole subtree, so a few lines could otherwise stand for
// billions of values, or for a subtree that holds itself). A long scalar counts as one value per
// four bytes of its text besides its own, so that an alias of one long text cannot stand for
// gigabytes either.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A text that is not YAML, or a document past one of the bounds. The message names the line and
// column where the reader stopped, and why.
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document as a value. Throws YamlError.
nlohmann::json readYamlValue(std::string_view text, PlainScalars rule);

// What of a value is built. Whole: all of it. Members: of a mapping only the named members (each
// to its own shape), of a sequence nothing (it stays an empty array), a scalar as it is. What is
// not built is still read and held to the bounds, so it fails the document as it would if it were
// built, but it costs no memory.
class YamlShape {
 public:
  static YamlShape whole() { return YamlShape(true, {}); }
  static YamlShape members(std::vector<std::pair<std::string, YamlShape>> named) {
    return YamlShape(false, std::move(named));
  }
  bool isWhole() const { return whole_; }
  // The shape of the member `key`, or null when it is not built.
  const YamlShape* member(std::string_view key) const;

 private:
  YamlShape(bool whole, std::vector<std::pair<std::string, YamlShape>> named)
      : whole_(whole), named_(std::move(named)) {}
  bool whole_;
  std::vector<std::pair<std::string, YamlShape>> named_;
};

// Where a streamed document goes, one top-level member at a time.
class YamlMembers {
 public:
  virtual ~YamlMembers() = default;
  // The root, when it is not a mapping, built to an empty shape (a scalar as it is, an empty
  // container of the root's kind).
  virtual void root(nlohmann::json value) = 0;
  // One member of the root mapping, in document order, as soon as its value is complete.
  virtual void member(std::string key, nlohmann::json value) = 0;
  // While a member is built: the values it holds so far, counted as the bound counts them. A
  // caller that bounds what it holds refuses here by throwing.
  virtual void building(std::size_t /*values*/) {}
};

// Fills up to `size` bytes at `out` with the next bytes of the text; 0 at its end. May throw; the
// exception leaves the reading as it is.
using YamlInput = std::function<std::size_t(char* out, std::size_t size)>;

// Reads the document from `input` as it arrives: nothing of it is held but the member being built
// and the anchored parts that later aliases may repeat (kept as compact events). Each member's
// value is built to `memberShape`. Throws YamlError; the text of a member handed on before the
// failure was read all the same.
void readYamlMembers(const YamlInput& input, PlainScalars rule, const YamlShape& memberShape,
                     YamlMembers& sink);

}  // namespace agent::domain
