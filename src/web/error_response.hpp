#pragma once
// The web framework's own answers: error pages negotiated on Accept (an HTML page offered first,
// or a JSON object), the HTML page skeleton, and the 413 answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace agent::web {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

enum class ErrorKind {
  NotFound,          // 404 {"message":"Not Found"}
  BadMethod,         // 405 {"message":"Bad method","method":...}
  InvalidArgs,       // 400 {"message":"Invalid Arguments","errors":[...]}
  InternalError,     // 500 {"message":"Internal Server Error","error":...}
  PermissionDenied,  // 403 {"message":"Permission Denied. ..."}
  NotAuthenticated,  // 401 {"message":"Not logged in"} and WWW-Authenticate
};

struct ErrorCondition {
  ErrorKind kind = ErrorKind::NotFound;
  std::string method;               // BadMethod
  std::vector<std::string> errors;  // InvalidArgs
  std::string text;                 // InternalError: the exception text; PermissionDenied
};

unsigned errorStatus(ErrorKind kind);

// True when the Accept header prefers "application/json" to "text/html" (offered first, so it
// wins ties and is chosen when there is no Accept header).
bool prefersJson(std::optional<std::string_view> accept);

// The framework's error response for `condition` to `request`.
http::Response errorResponse(const ErrorCondition& condition, const http::Request& request);

// "<!DOCTYPE html>\n<html><head><title>" title "</title>" head "</head><body>" body
// "</body></html>"; `title` is escaped, `head` and `body` are markup.
std::string htmlPage(std::string_view title, std::string_view head, std::string_view body);
std::string htmlEscape(std::string_view text);

// 413 with a plain-text body naming the maximum and, when known, the request's length.
http::Response tooLargeAnswer(std::optional<std::uint64_t> declaredLength);

}  // namespace agent::web
