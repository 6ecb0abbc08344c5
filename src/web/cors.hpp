#pragma once
// The CORS policy: the preflight answer and the decoration of every other cross-origin answer.
#include <array>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace agent::web {

inline constexpr std::array<std::string_view, 7> kCorsMethods = {"GET",   "HEAD", "OPTIONS", "POST",
                                                                 "PATCH", "PUT",  "DELETE"};
inline constexpr std::array<std::string_view, 3> kCorsRequestHeaders = {
    "app-version", "Content-Type", "Authorization"};
inline constexpr std::string_view kCorsRefusalContentType = "text/html; charset-utf-8";

// An OPTIONS request with "Origin": answered by corsPreflight alone.
bool isPreflight(const http::Request& request);

// For a preflight: its whole answer, 200 or the 400 refusal.
// Nothing for any other request.
std::optional<http::Response> corsPreflight(const http::Request& request);
// For a request with "Origin" that is not a preflight: the response gets
// "Access-Control-Allow-Origin: *".
void corsDecorate(const http::Request& request, http::Response& response);

}  // namespace agent::web
