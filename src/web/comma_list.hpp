#pragma once
// The items of a comma-separated header value, each without its optional white space; empty
// items are left out.
#include <string_view>
#include <vector>

namespace agent::http::web {

std::vector<std::string_view> commaList(std::string_view s);

}  // namespace agent::http::web
