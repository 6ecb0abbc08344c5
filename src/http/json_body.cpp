#include "http/json_body.hpp"

#include <cstdio>

namespace agent::http {

namespace {

std::string quotedHeader(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7F) {
      // Other bytes become a backslash and their decimal value: a tab turns into \9.
      out += "\\" + std::to_string(c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the message.
std::string parserMessage(const nlohmann::json::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (auto close = m.find("] "); close != std::string_view::npos) {
      m.remove_prefix(close + 2);
    }
  }
  return std::string(m);
}

}  // namespace

std::string nonJsonContentTypeMessage(const std::optional<std::string>& contentType) {
  return "Non-JSON content type: " +
         (contentType ? std::string("Just ") + quotedHeader(*contentType) : "Nothing");
}

domain::Result<nlohmann::json, std::string> parseJsonBody(const Request& request) {
  auto contentType = request.headers.get("Content-Type");
  if (!contentType ||
      std::string_view(*contentType).substr(0, contentType->find(';')) != "application/json") {
    return domain::failure(nonJsonContentTypeMessage(contentType));
  }
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return domain::failure(parserMessage(e));
  }
}

nlohmann::json requireJsonBody(const HandlerContext& ctx) {
  auto r = parseJsonBody(ctx.request());
  if (!r) {
    // This call must not return: the value taken below exists only when parsing succeeded.
    ctx.invalidArguments({std::move(r).error()});
  }
  return std::move(r).value();
}

}  // namespace agent::http
