#pragma once
// Parsing JSON text from the outside (request bodies, tool output, registry answers) with a bound
// on its nesting.
//
// nlohmann's parser itself copes with any depth, but copying, comparing and converting a value
// recurse once per level. Text nested deeper than kMaxJsonDepth is therefore refused while it is
// read, the same way as text that is not JSON, and stops the parser at once: nothing deeper is
// built, however long the text.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/result.hpp"

namespace agent::domain {

// The deepest nesting of arrays and objects read from any outside source, counted as the number of
// containers open at once: 0 for a scalar, 1 for [] or {"a": 1}, 2 for [[]]. Far beyond any real
// configuration or catalogue, and small enough that every recursion over a value stays shallow.
inline constexpr std::size_t kMaxJsonDepth = 256;

// What may follow the value.
enum class JsonTail {
  Nothing,  // only white space: the text is one JSON value
  Ignored,  // anything: the first complete value counts and the rest is not looked at
};

// The message for text nested deeper than kMaxJsonDepth.
std::string tooDeepJsonMessage();

// The value, or the parser's message: nlohmann's own text (without its "[json.exception...] "
// prefix) for text that is not JSON, tooDeepJsonMessage() for text nested too deeply.
Result<nlohmann::json, std::string> parseJson(std::string_view text,
                                              JsonTail tail = JsonTail::Nothing);

}  // namespace agent::domain
