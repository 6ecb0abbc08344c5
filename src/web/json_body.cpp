#include "web/json_body.hpp"

#include <cstdio>

#include "domain/json_parse.hpp"

namespace agent::web {

namespace {

// The header value between double quotes, byte by byte: \" and \\, and every byte below 0x20 or
// from 0x7F as "\<decimal>" (no "\&" after it, no names such as \t). A rule of its own, kept apart
// from domain::showsText (which decodes UTF-8 and names the control characters) because it is
// the text of an answer clients already get.
std::string quotedHeader(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\" + std::to_string(c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string nonJsonContentTypeMessage(const std::optional<std::string>& contentType) {
  return "Non-JSON content type: " +
         (contentType ? std::string("Just ") + quotedHeader(*contentType) : "Nothing");
}

domain::Result<nlohmann::json, std::string> parseJsonBody(const http::Request& request) {
  auto contentType = request.headers.get("Content-Type");
  if (!contentType ||
      std::string_view(*contentType).substr(0, contentType->find(';')) != "application/json") {
    return domain::failure(nonJsonContentTypeMessage(contentType));
  }
  return domain::parseJson(request.body);
}

nlohmann::json requireJsonBody(const HandlerContext& ctx) {
  auto r = parseJsonBody(ctx.request());
  if (!r) {
    ctx.invalidArguments({std::move(r).error()});
  }
  return std::move(r).value();
}

}  // namespace agent::web
