#include "domain/json_parse.hpp"

#include <optional>

namespace agent::domain {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the message.
std::string withoutExceptionId(std::string_view m) {
  if (!m.empty() && m.front() == '[') {
    if (auto close = m.find("] "); close != std::string_view::npos) {
      m.remove_prefix(close + 2);
    }
  }
  return std::string(m);
}

// nlohmann's own value builder, with a count of the containers open at once: the event that would
// open one too many stops the parser at once, before anything deeper is read.
class DepthBoundBuilder {
 public:
  using Json = nlohmann::json;
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  explicit DepthBoundBuilder(Json& root) : builder_(root, /*allow_exceptions=*/false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool b) { return builder_.boolean(b); }
  bool number_integer(Json::number_integer_t n) { return builder_.number_integer(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return builder_.number_unsigned(n); }
  bool number_float(Json::number_float_t d, const Json::string_t& text) {
    return builder_.number_float(d, text);
  }
  bool string(Json::string_t& s) { return builder_.string(s); }
  bool binary(Json::binary_t& b) { return builder_.binary(b); }
  bool key(Json::string_t& k) { return builder_.key(k); }

  bool start_object(std::size_t n) { return open() && builder_.start_object(n); }
  bool start_array(std::size_t n) { return open() && builder_.start_array(n); }
  bool end_object() {
    --open_;
    return builder_.end_object();
  }
  bool end_array() {
    --open_;
    return builder_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    error_ = withoutExceptionId(e.what());
    return false;
  }

  // Set when the parser stopped: its message or the depth message.
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool open() {
    if (++open_ > kMaxJsonDepth) {
      error_ = tooDeepJsonMessage();
      return false;
    }
    return true;
  }

  Builder builder_;
  std::size_t open_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

std::string tooDeepJsonMessage() {
  return "parse error: arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) +
         " levels";
}

Result<nlohmann::json, std::string> parseJson(std::string_view text, JsonTail tail) {
  nlohmann::json value;
  DepthBoundBuilder builder(value);
  const bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/tail == JsonTail::Nothing);
  if (!complete || builder.error()) {
    return failure(builder.error().value_or("parse error"));
  }
  return value;
}

}  // namespace agent::domain
