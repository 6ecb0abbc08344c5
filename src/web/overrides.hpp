#pragma once
// The query-parameter overrides of the Accept header and of a POST's method.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace agent::web {

// "_accept" in the query, with a value, replaces the Accept header.
void applyAcceptOverride(http::Request& request);
// The method a request with `method` and `rawQuery` continues with: a POST whose query has
// "_method" with a value (the first "_method" decides) continues with that value, any other request
// with its own method.
std::string overriddenMethod(std::string_view method, std::string_view rawQuery);

}  // namespace agent::web
